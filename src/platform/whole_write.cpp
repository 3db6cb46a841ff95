/*
 * Loops over pwrite with explicit offsets, so the descriptor's own file position is neither used
 * nor moved.
 */
#include "platform/whole_write.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace vek::platform {

bool WriteWhole(int descriptor, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t written = pwrite(descriptor, content.data() + done, content.size() - done,
                                       static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of nothing sets no errno, so the caller gets one here instead of a stale
            // value.
            if (written == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace vek::platform
