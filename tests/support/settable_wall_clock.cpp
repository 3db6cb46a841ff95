// The wall clock of the status program's test copy: VEK_TEST_WALL_CLOCK
// (seconds since the epoch) when set, else the system clock. Never linked
// into a shipped program.
#include <cstdlib>
#include <ctime>

#include "status/wall_clock.h"

namespace vek::status {

int64_t WallClockSeconds() {
    const char* set = std::getenv("VEK_TEST_WALL_CLOCK");
    if (set != nullptr && *set != '\0') return std::strtoll(set, nullptr, 10);
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace vek::status
