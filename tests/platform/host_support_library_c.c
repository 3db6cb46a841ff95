/* Compiled by a ctest in strict C11: the tool's declaration of the host
 * support library must be usable from C, as its extern "C" guards claim. */
#include "platform/host_support_library.h"

int32_t LookUpAgentDirectory(char* buffer, uint32_t* buffer_size) {
    return HXGetPathByProductIDandType(kHostProductIdAgent, kHostPathTypeAgentDirectory, buffer,
                                       buffer_size);
}

const char* IniTemporarySuffix(void) {
    return KRSUPT_INI_TEMPORARY_SUFFIX;
}
