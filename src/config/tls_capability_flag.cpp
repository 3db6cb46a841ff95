#include "config/tls_capability_flag.h"

#include <cstring>

#include "platform/host_support_library.h"
#include "platform/runtime_helpers.h"

namespace vek::config {
namespace {

constexpr uint32_t kPathBufferSize = 512;
constexpr uint32_t kDirectoryBufferSize = 256;
constexpr const char* kIniDirectory = "ini";
constexpr const char* kIniFileName = "krvekdy32.ini";
constexpr const char* kSection = "Tavik TLS Capability";
constexpr const char* kKey = "TLSCapable";

}  // namespace
}  // namespace vek::config

using namespace vek::config;

VEK_EXPORT int32_t UpdateConfigToPersistentStore(const char* value) {
    if (value == nullptr) return -1;
    char* path = static_cast<char*>(HXAllocMem(kPathBufferSize));
    if (path == nullptr) return -1;
    char* directory = static_cast<char*>(HXAllocMem(kDirectoryBufferSize));
    if (directory == nullptr) {
        HXFreeMem(path);
        return -1;
    }
    uint32_t directory_size = kDirectoryBufferSize;  // the library may update it; not read back
    if (HXGetPathByProductIDandType(kHostProductIdAgent, kHostPathTypeAgentDirectory, directory,
                                    &directory_size) != 0) {
        HXFreeMem(directory);
        HXFreeMem(path);
        return -1;
    }
    directory[kDirectoryBufferSize - 1] = '\0';  // never read past the buffer
    // Cannot overflow: a directory that fits its 256-byte buffer fits the 512-byte path.
    sprintf_s(path, kPathBufferSize, "%s%c%s%c%s", directory, '/', kIniDirectory, '/',
              kIniFileName);
    HXFreeMem(directory);
    const int32_t status = HXWriteINIPathFileValue(kSection, kKey, kIniValueTypeText, value,
                                                   static_cast<uint32_t>(std::strlen(value) + 1),
                                                   path, kIniFlagCreateFile);
    HXFreeMem(path);
    return status;
}
