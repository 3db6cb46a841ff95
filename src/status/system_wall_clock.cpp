/*
 * Reads the system's wall clock as whole seconds, widened to 64 bits.
 */
#include <ctime>

#include "status/wall_clock.h"

namespace vek::status {

int64_t WallClockSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace vek::status
