/*
 * Makes a randomly named directory and, on destruction, unlinks its direct entries before rmdir,
 * which refuses a directory that is not empty.
 */
#include "platform/private_directory.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_owner.h"

namespace vek::platform {

PrivateDirectory::PrivateDirectory(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/." + prefix + "XXXXXX";
    // Set only on success: an empty path_ tells valid() and the destructor there is nothing to
    // remove.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

PrivateDirectory::~PrivateDirectory() {
    if (path_.empty()) return;
    const int saved_errno = errno;
    // Collected first, so that nothing is unlinked while readdir still walks the directory.
    std::vector<std::string> names;
    if (DirectoryPtr directory{::opendir(path_.c_str())}) {
        while (const dirent* entry = ::readdir(directory.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
    }
    // Nothing can be done about a file that will not go; the directory then stays.
    for (const std::string& name : names) ::unlink(FilePath(name).c_str());
    ::rmdir(path_.c_str());
    errno = saved_errno;
}

}  // namespace vek::platform
