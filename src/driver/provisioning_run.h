// One provisioning run of the tool, from the run lock to the closing log line.
#pragma once

namespace vek::driver {

enum class RunMode { kInstall, kDelete };

// 0 for success, -1 for failure (exit status 255).
int RunProvisioning(RunMode mode);

}  // namespace vek::driver
