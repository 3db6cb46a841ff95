#include <time.h>

#include "transfer/clock.h"

namespace vek::transfer {

int64_t CurrentTimeSeconds() {
    timespec now{};
    // CLOCK_MONOTONIC cannot fail on Linux; a step of the wall clock does not move it.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

}  // namespace vek::transfer
