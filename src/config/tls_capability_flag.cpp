#include "config/tls_capability_flag.h"

#include <cerrno>
#include <cstring>

#include "platform/host_support_library.h"
#include "platform/runtime_helpers.h"
#include "platform/system_log.h"

namespace vek::config {
namespace {

using vek::platform::ErrnoText;
using vek::platform::HostBlockPtr;
using vek::platform::LogEvent;

constexpr uint32_t kPathBufferSize = 512;
constexpr uint32_t kDirectoryBufferSize = 256;
constexpr const char* kIniDirectory = "ini";
constexpr const char* kIniFileName = "krvekdy32.ini";
constexpr const char* kSection = "Tavik TLS Capability";
constexpr const char* kKey = "TLSCapable";

HostBlockPtr<char> AllocateText(uint32_t size) {
    return HostBlockPtr<char>(static_cast<char*>(HXAllocMem(size)));
}

}  // namespace
}  // namespace vek::config

using namespace vek::config;

VEK_EXPORT int32_t UpdateConfigToPersistentStore(const char* value) {
    if (value == nullptr) return -1;
    HostBlockPtr<char> path = AllocateText(kPathBufferSize);
    if (!path) {
        LogEvent(LOG_ERR, "%s not set: no memory for the INI path", kKey);
        return -1;
    }
    {
        HostBlockPtr<char> directory = AllocateText(kDirectoryBufferSize);
        if (!directory) {
            LogEvent(LOG_ERR, "%s not set: no memory for the agent's directory", kKey);
            return -1;
        }
        uint32_t directory_size = kDirectoryBufferSize;  // the library may update it; not read back
        errno = 0;
        const int32_t lookup = HXGetPathByProductIDandType(
            kHostProductIdAgent, kHostPathTypeAgentDirectory, directory.get(), &directory_size);
        if (lookup != 0) {
            LogEvent(LOG_ERR, "%s not set: the agent's directory is unknown: status %d, %s", kKey,
                     lookup, ErrnoText(errno).c_str());
            return -1;
        }
        directory.get()[kDirectoryBufferSize - 1] = '\0';  // never read past the buffer
        // Cannot overflow: a directory that fits its 256-byte buffer fits the 512-byte path.
        sprintf_s(path.get(), kPathBufferSize, "%s%c%s%c%s", directory.get(), '/', kIniDirectory,
                  '/', kIniFileName);
    }
    errno = 0;
    const int32_t status = HXWriteINIPathFileValue(kSection, kKey, kIniValueTypeText, value,
                                                   static_cast<uint32_t>(std::strlen(value) + 1),
                                                   path.get(), kIniFlagCreateFile);
    if (status == 0) {
        LogEvent(LOG_INFO, "%s set to %s in %s", kKey, value, path.get());
    } else {
        LogEvent(LOG_ERR, "%s not set in %s: status %d, %s", kKey, path.get(), status,
                 ErrnoText(errno).c_str());
    }
    return status;
}
