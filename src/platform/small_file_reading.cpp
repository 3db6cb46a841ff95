#include "platform/small_file_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vek/descriptor.h"

namespace vek::platform {

SmallFileRead ReadSmallFile(const std::string& path, size_t most_bytes, std::string* text) {
    text->clear();
    const vek::Descriptor descriptor(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!descriptor.valid()) {
        if (errno == ENOENT) return SmallFileRead::kMissing;
        if (errno == EACCES || errno == EPERM) return SmallFileRead::kNoPermission;
        return SmallFileRead::kFailed;
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) return SmallFileRead::kFailed;
    if (!S_ISREG(status.st_mode)) return SmallFileRead::kNotRegular;
    // One byte more than the limit tells a file at the limit from a larger
    // one, whatever its size said when it was opened.
    char block[4096];
    while (text->size() <= most_bytes) {
        const ssize_t length = ::read(descriptor.get(), block, sizeof block);
        if (length < 0) {
            if (errno == EINTR) continue;
            return SmallFileRead::kFailed;
        }
        if (length == 0) return SmallFileRead::kRead;
        text->append(block, static_cast<size_t>(length));
    }
    return SmallFileRead::kTooLarge;
}

}  // namespace vek::platform
