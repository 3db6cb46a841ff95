#include "driver/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file_replacement.h"

namespace vek::driver {
namespace {

constexpr long kRetryIntervalNs = 20'000'000;  // 20 ms between tries

// Only the waiting run's line depends on the PID in the file, so failures
// to write it are left alone. The PID goes over the old one and the file is
// then cut to its length: emptying the file first would free its block and
// allocate a new one, a journalled change that costs more than the rest of
// taking the lock. A reader in between sees the new PID, a line end and
// perhaps the old text's tail after it, and reads the number only.
void WriteOwnPid(int descriptor) {
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (pwrite(descriptor, text, static_cast<size_t>(length), 0) == length) {
        const int cut = ftruncate(descriptor, length);
        static_cast<void>(cut);
    }
}

}  // namespace

LockResult RunLock::Acquire(const std::string& bundle_path, std::chrono::milliseconds wait,
                            const std::function<bool()>& stop_requested,
                            const std::function<void()>& waiting) {
    path_ = vek::platform::HiddenSiblingOf(bundle_path, ".lock");
    // O_NOFOLLOW: a link planted at the lock's name is not followed.
    descriptor_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (descriptor_.get() < 0)
        return errno == ENOENT ? LockResult::kNoDirectory : LockResult::kFailed;

    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool told = false;
    for (;;) {
        if (flock(descriptor_.get(), LOCK_EX | LOCK_NB) == 0) {
            WriteOwnPid(descriptor_.get());
            return LockResult::kHeld;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return LockResult::kFailed;
        if (!told) {
            told = true;
            if (waiting) waiting();
        }
        if (stop_requested && stop_requested()) return LockResult::kStopped;
        if (std::chrono::steady_clock::now() >= deadline) return LockResult::kTimedOut;
        const timespec interval = {0, kRetryIntervalNs};
        nanosleep(&interval, nullptr);  // a signal ends it early, which is wanted
    }
}

pid_t RunLock::Holder() const {
    char text[24] = {};
    const ssize_t length = pread(descriptor_.get(), text, sizeof text - 1, 0);
    if (length <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid == static_cast<long>(getpid())) return 0;
    // A PID left by a killed run names no process, or another one; only a
    // live process is named.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    return static_cast<pid_t>(pid);
}

}  // namespace vek::driver
