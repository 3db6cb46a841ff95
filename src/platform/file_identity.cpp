/*
 * Takes the identity from a single lstat, so that its fields describe the same moment.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace vek::platform {

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return std::nullopt;
    constexpr int64_t kNsPerSecond = 1'000'000'000;
    // 2 s and 5 ns become 2'000'000'005, so changes within one second can still differ.
    return FileIdentity{status.st_dev, status.st_ino, status.st_size,
                        status.st_mtim.tv_sec * kNsPerSecond + status.st_mtim.tv_nsec,
                        status.st_ctim.tv_sec * kNsPerSecond + status.st_ctim.tv_nsec};
}

}  // namespace vek::platform
