// Owners of a C stream, a directory stream and a file descriptor: each is
// closed when its owner goes out of scope. Where the close result matters (a
// file that must reach the disk), close by hand and check the result:
// fclose(file.release()) or Descriptor::Close().
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

#include "vek/descriptor.h"

namespace vek::platform {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryPtr = std::unique_ptr<DIR, DirectoryCloser>;

// The one descriptor owner of the tree (closes, keeps errno, release()).
using Descriptor = vek::Descriptor;

}  // namespace vek::platform
