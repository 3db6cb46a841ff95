/*
 * Creates a directory path from the top down: it recurses to the nearest existing ancestor, then
 * makes each missing level on the way back.
 */
#include "record/state_directory.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/file_replacement.h"

namespace vek::record {
namespace {

constexpr mode_t kStateDirectoryMode = 0755;

}  // namespace

bool MakeStateDirectory(const std::string& directory) {
    struct stat status {};
    if (stat(directory.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    const std::string parent = vek::platform::DirectoryOf(directory);
    if (parent != directory && parent != "." && parent != "/" && !MakeStateDirectory(parent))
        return false;
    if (mkdir(directory.c_str(), kStateDirectoryMode) != 0) return errno == EEXIST;
    // mkdir's mode is cut by the umask (0755 under 077 gives 0700), so the mode is set again.
    return chmod(directory.c_str(), kStateDirectoryMode) == 0;
}

}  // namespace vek::record
