// Whether a run of the tool holds the run lock right now. The lock is an
// flock on ".<bundle name>.lock" beside the bundle; the holder writes its PID
// into the file. The status program looks at the kernel's table of locks
// instead of trying the lock itself, so that looking never makes a starting
// run wait or log that it waited.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vek::status {

struct RunInProgress {
    pid_t pid = 0;  // the holder's PID
};

// The run holding the lock at `lock_path`, read from `locks_table` (the
// kernel's /proc/locks); nullopt when no process holds it, the lock file
// does not exist or the table cannot be read.
std::optional<RunInProgress> RunHoldingLock(const std::string& lock_path,
                                            const std::string& locks_table = "/proc/locks");

}  // namespace vek::status
