// The status program's wall clock: the time certificates expire against.
// The program links the system clock; tests link a clock they can set.
#pragma once

#include <cstdint>

namespace vek::status {

int64_t WallClockSeconds();

}  // namespace vek::status
