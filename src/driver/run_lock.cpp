#include "driver/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_replacement.h"

namespace vek::driver {
namespace {

constexpr long kRetryIntervalNs = 20'000'000;  // 20 ms between tries

}  // namespace

LockResult RunLock::Acquire(const std::string& bundle_path, std::chrono::milliseconds wait,
                            const std::function<bool()>& stop_requested) {
    path_ = vek::platform::HiddenSiblingOf(bundle_path, ".lock");
    // O_NOFOLLOW: a link planted at the lock's name is not followed.
    descriptor_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (descriptor_.get() < 0)
        return errno == ENOENT ? LockResult::kNoDirectory : LockResult::kFailed;

    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (flock(descriptor_.get(), LOCK_EX | LOCK_NB) == 0) return LockResult::kHeld;
        if (errno != EWOULDBLOCK && errno != EINTR) return LockResult::kFailed;
        if (stop_requested && stop_requested()) return LockResult::kStopped;
        if (std::chrono::steady_clock::now() >= deadline) return LockResult::kTimedOut;
        const timespec interval = {0, kRetryIntervalNs};
        nanosleep(&interval, nullptr);  // a signal ends it early, which is wanted
    }
}

}  // namespace vek::driver
