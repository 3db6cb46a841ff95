// The agent's persistent record that the controller can be reached over TLS.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/export.h"

namespace vek::config {

struct TlsFlagWrite {
    int32_t status = -1;  // as UpdateConfigToPersistentStore returns it
    std::string path;     // the INI file, once known
    std::string reason;   // why the value was not set (status non-zero)
};

// The work of UpdateConfigToPersistentStore without its log line, for a
// caller that says the outcome itself.
TlsFlagWrite WriteTlsCapableFlag(const char* value);

}  // namespace vek::config

// Sets "TLSCapable" in section "Tavik TLS Capability" of the agent's
// ini/krvekdy32.ini to `value`. -1 when memory is short, the agent's
// directory cannot be found or the file is larger than kMostIniBytes
// (config/agent_ini_path.h); otherwise the INI writer's status unchanged.
VEK_EXPORT int32_t UpdateConfigToPersistentStore(const char* value);
