// One provisioning run of the tool, from the run lock to the closing log line.
#pragma once

#include "record/run_words.h"

namespace vek::driver {

using vek::record::RunMode;

// 0 for success, -1 for failure (exit status 255).
int RunProvisioning(RunMode mode);

}  // namespace vek::driver
