/*
 * Makes one non-blocking try for an exclusive flock; any failure leaves held_ false.
 */
#include "status/run_lock_attempt.h"

#include <sys/file.h>

#include "platform/run_lock_file.h"

namespace vek::status {

RunLockAttempt::RunLockAttempt(const std::string& lock_path)
    : descriptor_(vek::platform::OpenRunLockFile(lock_path)) {
    if (!descriptor_.valid() || flock(descriptor_.get(), LOCK_EX | LOCK_NB) != 0) return;
    held_ = true;
    // Comes after the lock is won, so this write cannot replace another holder's PID.
    vek::platform::WriteLockHolderPid(descriptor_.get());
}

}  // namespace vek::status
