// The clock of the upload's time limit: whole seconds of wall-clock time.
// The tool links the wall clock; unit tests link a clock they can set.
#pragma once

#include <cstdint>

namespace vek::transfer {

int64_t CurrentTimeSeconds();

}  // namespace vek::transfer
