// A whole small file read into memory, up to a cap: the run record, the
// bundle and the agent's INI file are each far below theirs, so a larger
// file is refused rather than read in part.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace vek::platform {

enum class CappedReadState {
    kRead,
    kMissing,     // nothing at the path
    kNotRegular,  // a directory, a device, ...
    kTooLarge,    // more than the cap
    kCannotOpen,  // errno in `error`
    kCannotRead,  // errno in `error`
};

struct CappedRead {
    CappedReadState state = CappedReadState::kCannotRead;
    int error = 0;  // errno of kMissing, kCannotOpen and kCannotRead
    std::string bytes;
    struct stat status {};  // of the file read, with kRead
};

// Reads the regular file at `path`, at most `most_bytes` of it; one byte more
// tells a file at the cap from a larger one, whatever its size said when it
// was opened.
CappedRead ReadCappedFile(const std::string& path, size_t most_bytes);

}  // namespace vek::platform
