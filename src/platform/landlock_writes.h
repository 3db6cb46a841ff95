// Landlock (Linux 5.13 and later): after RestrictWritesTo the process, and
// every process it starts, may write only at the places listed. Reading
// stays as it was. The kernel's newest Landlock ABI is used, so that newer
// kernels also restrict truncation (ABI 3) and device control (ABI 5).
#pragma once

#include <string>
#include <vector>

#include "platform/write_places.h"

namespace vek::platform {

enum class LandlockState {
    kApplied,
    kUnavailable,  // the kernel has no Landlock, or does not enable it
    kFailed,       // Landlock is there but refused the ruleset; errno in `error`
};

struct LandlockResult {
    LandlockState state = LandlockState::kUnavailable;
    int abi = 0;    // the ABI used (kApplied) or offered (kFailed); 0 without Landlock
    int error = 0;  // errno of kUnavailable and kFailed
    // The places that got a rule; a place that does not exist is left out,
    // as nothing can be written there anyway.
    std::vector<WritablePlace> ruled;
};

// The kernel's Landlock ABI version; 0 without Landlock (errno tells why).
int LandlockAbi();

// The access rights a ruleset of `abi` restricts, and those it gives back at
// a directory and at a single file. Bits of <linux/landlock.h>.
unsigned long long HandledAccess(int abi);
unsigned long long DirectoryAccess(int abi);
unsigned long long FileAccess(int abi);

// Restricts the calling thread, and what it starts from now on, to writing
// at `places`. Needs no-new-privileges to be set first (or CAP_SYS_ADMIN).
// Threads that exist already are not restricted: call it while the process
// has one thread.
LandlockResult RestrictWritesTo(const std::vector<WritablePlace>& places);

}  // namespace vek::platform
