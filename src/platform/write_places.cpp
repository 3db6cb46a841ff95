/*
 * Builds a list of places from paths, each tagged as a directory or a single file. The public
 * adders all go through Add, which skips empty paths and compares normalised text, so two
 * spellings of one path are listed once. The file system is not asked at any point.
 */
#include "platform/write_places.h"

#include <algorithm>

#include "platform/file_replacement.h"

namespace vek::platform {

std::string NormalPath(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::string normal = absolute ? "/" : "";
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        // "/a//./b/" becomes "/a/b". A ".." is kept, because behind a symbolic link dropping it
        // could name another place.
        if (!component.empty() && component != ".") {
            if (!normal.empty() && normal.back() != '/') normal += '/';
            normal += component;
        }
        start = end + 1;
    }
    return normal.empty() ? "." : normal;
}

void WritePlaces::AddDirectory(const std::string& directory) {
    Add(directory, PlaceKind::kDirectory);
}

void WritePlaces::AddDirectoryOf(const std::string& file_path) {
    // Checked here because Add sees only what DirectoryOf returns.
    if (file_path.empty()) return;
    Add(DirectoryOf(file_path), PlaceKind::kDirectory);
}

void WritePlaces::AddFile(const std::string& file_path) {
    Add(file_path, PlaceKind::kFile);
}

void WritePlaces::Add(const std::string& path, PlaceKind kind) {
    if (path.empty()) return;
    const WritablePlace place{NormalPath(path), kind};
    if (std::find(places_.begin(), places_.end(), place) == places_.end()) places_.push_back(place);
}

}  // namespace vek::platform
