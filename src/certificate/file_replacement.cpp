/*
 * Writes new content to a temporary file first and moves it over the path only once it is
 * complete. ReplaceFile makes the file, runs the caller's writer, forces the data to disk, closes
 * and then renames; each failure path unlinks the temporary file and restores the errno that
 * explains it.
 */
#include "certificate/file_replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vek::certificate {

std::string DirectoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/x" the slash is at 0 and substr would give an empty string, hence the explicit root.
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileReplacement ReplaceFile(const std::string& path, mode_t mode,
                            const std::function<bool(std::FILE*)>& write) {
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    // "/a/b" gives "/a/.b.XXXXXX"; staying in one directory keeps rename within one file system.
    std::string temporary = directory + "/." + name + ".XXXXXX";

    const int descriptor = mkstemp(temporary.data());
    if (descriptor < 0) return FileReplacement::kNotCreated;
    std::FILE* file = nullptr;
    // mkstemp's mode is subject to the umask.
    if (fchmod(descriptor, mode) != 0 || (file = fdopen(descriptor, "wb")) == nullptr) {
        const int saved = errno;
        close(descriptor);
        unlink(temporary.c_str());
        errno = saved;
        return FileReplacement::kNotCreated;
    }
    // The first failing step's errno is kept for the caller's report.
    errno = 0;
    // The data must leave stdio's buffer before fsync can reach it, and both come before the
    // rename so the path never names half-written content.
    bool replaced = write(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    int failure = replaced ? 0 : errno;
    // Closing also happens after a failed write, but its errno counts only when nothing failed
    // earlier.
    if (std::fclose(file) != 0 && replaced) {
        replaced = false;
        failure = errno;
    }
    if (replaced && rename(temporary.c_str(), path.c_str()) != 0) {
        replaced = false;
        failure = errno;
    }
    if (!replaced) {
        unlink(temporary.c_str());
        errno = failure;
        return FileReplacement::kNotWritten;
    }
    return FileReplacement::kReplaced;
}

}  // namespace vek::certificate
