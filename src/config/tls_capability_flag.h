// The agent's persistent record that the controller can be reached over TLS.
#pragma once

#include <stdint.h>

#include "platform/export.h"

// Sets "TLSCapable" in section "Tavik TLS Capability" of the agent's
// ini/krvekdy32.ini to `value`. -1 when memory is short or the agent's
// directory cannot be found; otherwise the INI writer's status unchanged.
VEK_EXPORT int32_t UpdateConfigToPersistentStore(const char* value);
