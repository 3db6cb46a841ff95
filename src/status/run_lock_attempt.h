// The tool's run lock, tried once without waiting, for the one step of
// `vekcertprov-status --verify` that changes files beside the bundle (moving
// the unconfirmed bundle into place, or removing it): a run that holds the
// lock is never raced, and the step is left for a later --verify. Held until
// this goes; the holder's PID is written into the lock file as the tool
// writes its own, so that a run that waits meanwhile names it.
#pragma once

#include <string>

#include "vek/descriptor.h"

namespace vek::status {

class RunLockAttempt {
  public:
    explicit RunLockAttempt(const std::string& lock_path);
    // True when the lock is this process's now.
    bool held() const { return held_; }

  private:
    vek::Descriptor descriptor_;  // closing it releases the lock
    bool held_ = false;
};

}  // namespace vek::status
