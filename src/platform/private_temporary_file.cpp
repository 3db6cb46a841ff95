#include "platform/private_temporary_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "vek/descriptor.h"

namespace vek::platform {

PrivateTemporaryFile::PrivateTemporaryFile(const std::string& directory,
                                           const std::string& prefix) {
    std::string pattern = directory + "/" + prefix + "XXXXXX";
    // mkstemp makes it 0600 and exclusively: nothing planted at the name is used.
    const vek::Descriptor file(::mkstemp(pattern.data()));
    if (file.valid()) path_ = pattern;
}

PrivateTemporaryFile::~PrivateTemporaryFile() {
    if (path_.empty()) return;
    const int saved_errno = errno;
    // Nothing can be done about a file that will not go; the next --verify
    // removes what a killed one left.
    ::unlink(path_.c_str());
    errno = saved_errno;
}

}  // namespace vek::platform
