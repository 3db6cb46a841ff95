// Product paths: the one directory the agent asks for, its own.
#include <cstdlib>
#include <cstring>

#include "krsupt.h"

#ifndef KRSUPT_DEFAULT_AGENT_DIRECTORY
#error "KRSUPT_DEFAULT_AGENT_DIRECTORY must be defined by the build"
#endif

namespace {

const char* AgentDirectory() {
    const char* configured = std::getenv(KRSUPT_AGENT_DIR_ENV);
    // Set but empty counts as unset, as with other directory variables.
    if (configured != nullptr && configured[0] != '\0') return configured;
    return KRSUPT_DEFAULT_AGENT_DIRECTORY;
}

}  // namespace

extern "C" KRSUPT_API int32_t HXGetPathByProductIDandType(int32_t product_id, int32_t path_type,
                                                          char* buffer, uint32_t* buffer_size) {
    if (buffer_size == nullptr) return KRSUPT_E_INVALID_ARGUMENT;
    if (product_id != KRSUPT_PRODUCT_AGENT || path_type != KRSUPT_PATH_AGENT_DIRECTORY) {
        return KRSUPT_E_UNKNOWN_PATH;
    }

    const char* directory = AgentDirectory();
    const size_t needed = std::strlen(directory) + 1;
    if (needed > UINT32_MAX) return KRSUPT_E_BUFFER_TOO_SMALL;  // no 32-bit size could hold it
    if (buffer == nullptr || needed > *buffer_size) {
        *buffer_size = static_cast<uint32_t>(needed);
        return KRSUPT_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, directory, needed);
    *buffer_size = static_cast<uint32_t>(needed);
    return KRSUPT_OK;
}
