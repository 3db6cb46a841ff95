// Owners of a C stream and of a directory stream: each is closed when its
// owner goes out of scope. Where the close result matters (a file that must
// reach the disk), close it by hand with release() and check fclose.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

namespace vek::platform {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryPtr = std::unique_ptr<DIR, DirectoryCloser>;

}  // namespace vek::platform
