/*
 * Takes the run lock by repeating a non-blocking flock until it succeeds, fails, is told to stop
 * or runs out of time. Acquire keeps the descriptor in the object, and the lock lasts as long as
 * that stays open. Holder reads the PID through the same descriptor, so it is of use only after an
 * Acquire that opened the file.
 */
#include "driver/run_lock.h"

#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/run_lock_file.h"

namespace vek::driver {
namespace {

constexpr long kRetryIntervalNs = 20'000'000;  // 20 ms between tries

}  // namespace

LockResult RunLock::Acquire(const std::string& bundle_path, std::chrono::milliseconds wait,
                            const std::function<bool()>& stop_requested,
                            const std::function<void()>& waiting) {
    path_ = vek::platform::RunLockPathOf(bundle_path);
    descriptor_ = vek::platform::OpenRunLockFile(path_);
    if (descriptor_.get() < 0)
        return errno == ENOENT ? LockResult::kNoDirectory : LockResult::kFailed;

    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool told = false;
    // Each round tries before it looks at the deadline, so a wait of 0 still makes one try. With a
    // wait of 50 ms the tries fall near 0, 20, 40 and 60 ms, and the last one returns kTimedOut.
    for (;;) {
        if (flock(descriptor_.get(), LOCK_EX | LOCK_NB) == 0) {
            vek::platform::WriteLockHolderPid(descriptor_.get());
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
    const long pid = vek::platform::LockHolderPidIn(descriptor_.get());
    if (pid == 0 || pid == static_cast<long>(getpid())) return 0;
    // A PID left by a killed run names no process, or another one; only a
    // live process is named.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    // Signal 0 delivers nothing and only probes; EPERM means that the process exists under another
    // user.
    return static_cast<pid_t>(pid);
}

}  // namespace vek::driver
