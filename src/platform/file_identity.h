// Where a file is on disk and when it last changed, to tell whether a path
// still holds the file it held a moment ago: a file replaced by a rename, or
// written or changed in place, has another identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vek::platform {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of what `path` names, a link itself rather than its target;
// none when nothing is there.
std::optional<FileIdentity> IdentityOf(const std::string& path);

}  // namespace vek::platform
