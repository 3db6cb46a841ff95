#include "status/run_lock_attempt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

namespace vek::status {

RunLockAttempt::RunLockAttempt(const std::string& lock_path) {
    // As the tool opens it: a link planted at its name is not followed.
    descriptor_.reset(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!descriptor_.valid() || flock(descriptor_.get(), LOCK_EX | LOCK_NB) != 0) return;
    held_ = true;
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // Only a waiting run's line depends on it.
    if (ftruncate(descriptor_.get(), 0) == 0) {
        const ssize_t written = pwrite(descriptor_.get(), text, static_cast<size_t>(length), 0);
        static_cast<void>(written);
    }
}

}  // namespace vek::status
