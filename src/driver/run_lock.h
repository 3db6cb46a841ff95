// One run at a time: an exclusive flock on ".<bundle name>.lock" in the
// bundle's directory, held on an open descriptor for the whole run, so that
// a killed run releases it with its descriptors. The holder writes its PID
// into the lock file, so that a waiting run can name it (flock keeps no
// owner that another process can read).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/file_owner.h"

namespace vek::driver {

enum class LockResult {
    kHeld,
    kNoDirectory,  // the bundle's directory does not exist: nothing to protect
    kTimedOut,     // another run held it for the whole wait
    kStopped,      // `stop_requested` ended the wait
    kFailed,       // the lock file could not be opened or locked; errno tells why
};

class RunLock {
  public:
    RunLock() = default;

    // Waits at most `wait` for the lock, asking `stop_requested` between
    // tries; `waiting` hears once, when the first try finds the lock held.
    LockResult Acquire(const std::string& bundle_path, std::chrono::milliseconds wait,
                       const std::function<bool()>& stop_requested,
                       const std::function<void()>& waiting);
    const std::string& path() const { return path_; }
    // The PID the holder wrote into the lock file, when that process still
    // exists; 0 otherwise (a holder that has not written it yet, or a holder
    // that is not this tool).
    pid_t Holder() const;

  private:
    std::string path_;
    vek::platform::Descriptor descriptor_;  // closing it releases the flock
};

}  // namespace vek::driver
