// Owner of a C stream: closes it when the owner goes out of scope. Where the
// close result matters (a file that must reach the disk), close it by hand
// with release() and check fclose.
#pragma once

#include <cstdio>
#include <memory>

namespace vek::platform {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace vek::platform
