/*
 * Turns two values fixed by the build into functions; a build that leaves either undefined stops
 * at an #error and gets no silent default.
 */
#include "status/status_settings.h"

#ifndef VEK_STATUS_SETTINGS_PATH
#error "VEK_STATUS_SETTINGS_PATH must be defined by the build"
#endif
#ifndef VEK_VERIFY_TIME_LIMIT_MS
#error "VEK_VERIFY_TIME_LIMIT_MS must be defined by the build"
#endif

namespace vek::status {

const char* StatusSettingsPath() {
    return VEK_STATUS_SETTINGS_PATH;
}

std::chrono::milliseconds VerifyTimeLimit() {
    return std::chrono::milliseconds{VEK_VERIFY_TIME_LIMIT_MS};
}

}  // namespace vek::status
