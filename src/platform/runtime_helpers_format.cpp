// Bounds-checked formatting and integer-to-text conversion helpers.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/runtime_helpers.h"

namespace {

// Room for 32 binary digits and the terminator, with some to spare.
constexpr size_t kScratchSize = 40;

// Binary digits starting at the highest set bit; zero yields no digits.
void RenderBinary(uint32_t value, char* scratch) {
    size_t length = 0;
    for (int bit = 31; bit >= 0; --bit) {
        if (length == 0 && ((value >> bit) & 1u) == 0) continue;
        scratch[length++] = ((value >> bit) & 1u) ? '1' : '0';
    }
    scratch[length] = '\0';
}

int32_t StoreRendered(const char* scratch, char* buffer, uint32_t size) {
    // A rendering of exactly size characters leaves no room for the terminator.
    const size_t length = strlen(scratch);
    if (size <= length) return ERANGE;
    memcpy(buffer, scratch, length + 1);
    return 0;
}

}  // namespace

int32_t sprintf_s(char* buffer, uint32_t size, const char* format, ...) {
    if (size == 0 || buffer == nullptr || format == nullptr) return -1;
    va_list values;
    va_start(values, format);
    const int length = vsnprintf(buffer, size, format, values);
    va_end(values);
    // An encoding error (negative result) counts as too long.
    if (length >= 0 && static_cast<uint32_t>(length) < size) return length;
    buffer[0] = '\0';
    return -1;
}

int32_t _snprintf_s(char* buffer, uint32_t size, uint32_t count, const char* format, ...) {
    if (size == 0 || buffer == nullptr || format == nullptr) return -1;
    va_list values;
    va_start(values, format);
    int result;
    if (count <= size) {
        result = vsnprintf(buffer, count, format, values);
    } else {
        // A count beyond size is honoured only when the whole text and its
        // terminator fit in size anyway; otherwise the output would run past the
        // buffer, so the call is refused and the buffer left as it was.
        va_list measured;
        va_copy(measured, values);
        const int length = vsnprintf(nullptr, 0, format, measured);
        va_end(measured);
        if (length >= 0 && static_cast<uint32_t>(length) < size) {
            result = vsnprintf(buffer, size, format, values);
        } else {
            result = -1;
        }
    }
    va_end(values);
    return result;
}

int32_t _ltoa_s(int32_t value, char* buffer, uint32_t size, int32_t radix) {
    if (size == 0 || buffer == nullptr) return EINVAL;
    char scratch[kScratchSize];
    const auto bits = static_cast<uint32_t>(value);
    switch (radix) {
        case 8:
            snprintf(scratch, sizeof scratch, "%o", bits);
            break;
        case 16:
            snprintf(scratch, sizeof scratch, "%x", bits);
            break;
        case 2:
            RenderBinary(bits, scratch);
            break;
        default:
            snprintf(scratch, sizeof scratch, "%d", value);
            break;
    }
    return StoreRendered(scratch, buffer, size);
}

int32_t _ultoa_s(uint32_t value, char* buffer, uint32_t size, int32_t radix) {
    if (size == 0 || buffer == nullptr) return EINVAL;
    char scratch[kScratchSize];
    switch (radix) {
        case 8:
            snprintf(scratch, sizeof scratch, "%o", value);
            break;
        case 16:
            snprintf(scratch, sizeof scratch, "%x", value);
            break;
        case 2:
            RenderBinary(value, scratch);
            break;
        default:
            snprintf(scratch, sizeof scratch, "%u", value);
            break;
    }
    return StoreRendered(scratch, buffer, size);
}
