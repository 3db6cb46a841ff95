// Replacing a file as a whole: the new content goes to a fresh file in the
// same directory, reaches the disk and is renamed onto the path. A failure
// leaves whatever was at the path untouched, and a link planted at the path is
// replaced rather than written through.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

namespace vek::certificate {

enum class FileReplacement {
    kReplaced,
    kNotCreated,  // the new file could not be created; errno tells why
    kNotWritten,  // writing, flushing, closing or renaming failed; errno tells why (0: the
                  // writer failed without setting it)
};

// The directory in which ReplaceFile creates the new file: the part of `path`
// before its last '/', or "." when there is none.
std::string DirectoryOf(const std::string& path);

// `write` fills the new file and reports whether it succeeded. The new file
// gets `mode` whatever the umask.
FileReplacement ReplaceFile(const std::string& path, mode_t mode,
                            const std::function<bool(std::FILE*)>& write);

}  // namespace vek::certificate
