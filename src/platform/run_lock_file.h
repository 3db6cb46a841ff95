// The file of the tool's run lock: ".<bundle name>.lock" beside the bundle,
// held with an exclusive flock by the tool's run (and, for a moment, by
// `vekcertprov-status --verify` when it settles an unconfirmed bundle). The
// holder writes its PID into it, so that a waiting run and the status can
// name it: flock keeps no owner that another process can read.
#pragma once

#include <string>

#include "platform/file_owner.h"

namespace vek::platform {

std::string RunLockPathOf(const std::string& bundle_path);

// The lock file opened for locking: read and write, made (0600) when
// missing, and a link planted at its name not followed.
Descriptor OpenRunLockFile(const std::string& lock_path);

// Writes this process's PID into the lock file it holds. Only a waiting
// run's line depends on it, so a failed write is left alone.
void WriteLockHolderPid(int descriptor);

// The PID that the holder wrote into the lock file; 0 when there is none.
long LockHolderPidIn(int descriptor);

}  // namespace vek::platform
