// The clock of the upload's time limit: whole seconds of a monotonic clock,
// so that a step of the wall clock (NTP, an administrator) neither shortens
// nor lengthens the limit. The tool links the monotonic clock; unit tests
// link a clock they can set.
#pragma once

#include <cstdint>

namespace vek::transfer {

int64_t CurrentTimeSeconds();

}  // namespace vek::transfer
