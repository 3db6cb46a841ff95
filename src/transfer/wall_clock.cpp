/*
 * Gives the wall clock as whole seconds, so clock adjustments show.
 */
#include <ctime>

#include "transfer/clock.h"

namespace vek::transfer {

int64_t CurrentTimeSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace vek::transfer
