// Reading a small file whole for the status program: opened non-blocking (a
// FIFO or device planted at the path cannot hold the reader), a regular file
// only, at most a given number of bytes.
#pragma once

#include <cstddef>
#include <string>

namespace vek::platform {

enum class SmallFileRead {
    kRead,
    kMissing,       // no file at the path
    kNoPermission,  // EACCES or EPERM
    kNotRegular,    // a directory, FIFO, device, socket
    kFailed,        // another open or read error; errno tells why
    kTooLarge,      // more than the limit
};

// Reads the file at `path` into `text`. On kFailed, errno is the failing
// call's.
SmallFileRead ReadSmallFile(const std::string& path, size_t most_bytes, std::string* text);

}  // namespace vek::platform
