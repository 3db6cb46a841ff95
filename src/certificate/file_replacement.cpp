#include "certificate/file_replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vek::certificate {

FileReplacement ReplaceFile(const std::string& path, mode_t mode,
                            const std::function<bool(std::FILE*)>& write) {
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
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
    const bool written = write(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return FileReplacement::kNotWritten;
    }
    return FileReplacement::kReplaced;
}

}  // namespace vek::certificate
