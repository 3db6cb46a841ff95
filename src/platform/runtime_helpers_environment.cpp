// Bounds-checked environment variable look-ups.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/runtime_helpers.h"

int32_t getenv_s(uint32_t* required_size, char* buffer, uint32_t size, const char* name) {
    if (required_size == nullptr) return EINVAL;
    if ((buffer == nullptr && size != 0) || (buffer != nullptr && size == 0)) return EINVAL;
    if (name == nullptr) return EINVAL;
    const char* value = getenv(name);
    if (value == nullptr) {
        *required_size = 0;
        if (buffer != nullptr) buffer[0] = '\0';
        return 0;
    }
    const size_t needed = strlen(value) + 1;
    *required_size = static_cast<uint32_t>(needed);
    if (size == 0) return 0;  // a size query
    if (size < needed) return ERANGE;
    return strcpy_s(buffer, size, value);
}

int32_t _dupenv_s(char** buffer, uint32_t* size, const char* name) {
    if (name == nullptr || buffer == nullptr) return EINVAL;
    // The size is where the caller learns the block's length: refuse rather
    // than write through a null pointer.
    if (size == nullptr) return EINVAL;
    *buffer = nullptr;
    *size = 0;
    uint32_t required = 0;
    (void)getenv_s(&required, nullptr, 0, name);  // only the required size matters here
    if (required == 0) return EINVAL;
    *size = required;
    char* block = static_cast<char*>(malloc(required));
    if (block == nullptr) return ENOMEM;
    *buffer = block;
    return getenv_s(size, block, required, name);
}
