#include "config/tls_capability_flag.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "config/agent_ini_path.h"
#include "platform/host_support_library.h"
#include "platform/system_log.h"

namespace vek::config {
namespace {

constexpr const char* kSection = "Tavik TLS Capability";
constexpr const char* kKey = "TLSCapable";

}  // namespace
}  // namespace vek::config

using namespace vek::config;
using vek::platform::ErrnoText;
using vek::platform::LogEvent;

VEK_EXPORT int32_t UpdateConfigToPersistentStore(const char* value) {
    if (value == nullptr) return -1;
    std::string path;
    int32_t lookup = 0;
    switch (AgentIniPath(&path, &lookup)) {
        case AgentIniLookup::kFound:
            break;
        case AgentIniLookup::kNoMemory:
            LogEvent(LOG_ERR, "%s not set: no memory for the agent's directory", kKey);
            return -1;
        case AgentIniLookup::kUnknownDirectory:
            LogEvent(LOG_ERR, "%s not set: the agent's directory is unknown: status %d, %s", kKey,
                     lookup, ErrnoText(errno).c_str());
            return -1;
    }
    errno = 0;
    const int32_t status = HXWriteINIPathFileValue(kSection, kKey, kIniValueTypeText, value,
                                                   static_cast<uint32_t>(std::strlen(value) + 1),
                                                   path.c_str(), kIniFlagCreateFile);
    if (status == 0) {
        LogEvent(LOG_INFO, "%s set to %s in %s", kKey, value, path.c_str());
    } else {
        LogEvent(LOG_ERR, "%s not set in %s: status %d, %s", kKey, path.c_str(), status,
                 ErrnoText(errno).c_str());
    }
    return status;
}
