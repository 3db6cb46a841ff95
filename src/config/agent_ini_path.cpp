/*
 * Asks the host support library for the agent's directory and appends the INI file's fixed
 * location. The path is assigned only on success, and a failed allocation returns before the
 * library status is written.
 */
#include "config/agent_ini_path.h"

#include <cerrno>

#include "platform/host_support_library.h"

namespace vek::config {
namespace {

constexpr uint32_t kDirectoryBufferSize = 256;
constexpr const char* kIniDirectory = "/ini/";
constexpr const char* kIniFileName = "krvekdy32.ini";

}  // namespace

AgentIniLookup AgentIniPath(std::string* path, int32_t* library_status) {
    vek::platform::HostBlockPtr<char> directory(
        static_cast<char*>(HXAllocMem(kDirectoryBufferSize)));
    if (!directory) return AgentIniLookup::kNoMemory;
    uint32_t directory_size = kDirectoryBufferSize;  // the library may update it; not read back
    // Cleared so that a value left by an earlier call is not taken for the library's.
    errno = 0;
    *library_status = HXGetPathByProductIDandType(kHostProductIdAgent, kHostPathTypeAgentDirectory,
                                                  directory.get(), &directory_size);
    if (*library_status != 0) return AgentIniLookup::kUnknownDirectory;
    // Index 255 is the last byte, so at most 255 characters of the directory are used.
    directory.get()[kDirectoryBufferSize - 1] = '\0';  // never read past the buffer
    *path = std::string(directory.get()) + kIniDirectory + kIniFileName;
    return AgentIniLookup::kFound;
}

}  // namespace vek::config
