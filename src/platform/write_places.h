// The places a confined process may still write, as a list built from the
// paths it writes: directories, beneath which files may be created, written,
// truncated, renamed and removed, and single files (a device node), which may
// be opened for writing and controlled. The file system stays readable
// everywhere; nothing else may be written.
#pragma once

#include <string>
#include <vector>

namespace vek::platform {

enum class PlaceKind { kDirectory, kFile };

struct WritablePlace {
    std::string path;
    PlaceKind kind = PlaceKind::kDirectory;

    bool operator==(const WritablePlace& other) const {
        return path == other.path && kind == other.kind;
    }
};

class WritePlaces {
  public:
    // Beneath `directory`.
    void AddDirectory(const std::string& directory);
    // The directory of `file_path`: files there are replaced as a whole, by a
    // new file renamed onto the path.
    void AddDirectoryOf(const std::string& file_path);
    // `file_path` itself, for a file that is written in place (a device node).
    void AddFile(const std::string& file_path);

    // In the order added, each place once. A place beneath a listed directory
    // stays listed: by its words it may lie beneath it, yet through a
    // symbolic link be elsewhere.
    const std::vector<WritablePlace>& List() const { return places_; }

  private:
    void Add(const std::string& path, PlaceKind kind);
    std::vector<WritablePlace> places_;
};

// The path as the list keeps it: no repeated or trailing "/", no "."
// components ("." itself for the current directory).
std::string NormalPath(const std::string& path);

}  // namespace vek::platform
