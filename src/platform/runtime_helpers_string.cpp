// Bounds-checked copy, append, set, compare and tokenize helpers, and the
// bounded memory copy.
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include "platform/runtime_helpers.h"

namespace {

// Lengths are measured no further than the destination's size: a string that
// does not end within it cannot fit anyway, and nothing beyond it is read.
// All sums are formed in 64 bits so that no 32-bit size or count wraps.

template <typename Char>
size_t BoundedLength(const Char* text, size_t limit);

template <>
size_t BoundedLength<char>(const char* text, size_t limit) {
    return strnlen(text, limit);
}

template <>
size_t BoundedLength<wchar_t>(const wchar_t* text, size_t limit) {
    return wcsnlen(text, limit);
}

template <typename Char>
int32_t CheckedCopy(Char* destination, uint32_t size, const Char* source) {
    if (source == nullptr || destination == nullptr) return EINVAL;
    if (size == 0) return ERANGE;
    const size_t source_length = BoundedLength(source, size);
    if (uint64_t{source_length} + 1 > size) return ERANGE;
    memmove(destination, source, (source_length + 1) * sizeof(Char));
    return 0;
}

template <typename Char>
int32_t CheckedAppend(Char* destination, uint32_t size, const Char* source) {
    if (source == nullptr || destination == nullptr) return EINVAL;
    if (size == 0) return ERANGE;
    const size_t destination_length = BoundedLength(destination, size);
    if (destination_length == size) return ERANGE;
    const size_t source_length = BoundedLength(source, size - destination_length);
    if (uint64_t{destination_length} + source_length + 1 > size) return ERANGE;
    memmove(destination + destination_length, source, (source_length + 1) * sizeof(Char));
    return 0;
}

}  // namespace

int32_t VEKmemcpy_s(void* destination, uint32_t destination_size, const void* source,
                    uint32_t count) {
    if (source == nullptr || destination == nullptr) return EINVAL;
    if (count == 0) return ERANGE;
    if (destination_size == 0) return ERANGE;
    if (destination_size < count) return ERANGE;
    // Callers must not pass overlapping areas; memmove keeps the result
    // defined (the source's bytes as they were) if one does anyway.
    memmove(destination, source, count);
    return 0;
}

int32_t strcpy_s(char* destination, uint32_t size, const char* source) {
    return CheckedCopy(destination, size, source);
}

int32_t wcscpy_s(wchar_t* destination, uint32_t size, const wchar_t* source) {
    return CheckedCopy(destination, size, source);
}

int32_t strcat_s(char* destination, uint32_t size, const char* source) {
    return CheckedAppend(destination, size, source);
}

int32_t wcscat_s(wchar_t* destination, uint32_t size, const wchar_t* source) {
    return CheckedAppend(destination, size, source);
}

int32_t strncat_s(char* destination, uint32_t size, const char* source, uint32_t count) {
    if (source == nullptr || destination == nullptr) return EINVAL;
    if (size == 0) return ERANGE;
    // Room is reserved for the full count, not for what the source holds.
    const size_t destination_length = strnlen(destination, size);
    if (uint64_t{destination_length} + count + 1 > size) return ERANGE;
    strncat(destination, source, count);
    return 0;
}

int32_t strncpy_s(char* destination, uint32_t size, const char* source, uint32_t count) {
    if (source == nullptr || destination == nullptr) return EINVAL;
    // Counts are unsigned, so a size of 0 always fails this test: it is the
    // size-0 refusal as well, and needs no check of its own.
    if (count >= size) return EINVAL;
    strncpy(destination, source, count);
    return 0;
}

int32_t wcsncpy_s(wchar_t* destination, uint32_t size, const wchar_t* source, uint32_t count) {
    if (source == nullptr || destination == nullptr || size == 0) return EINVAL;
    // wcsncpy always writes count characters (padding with zeros).
    if (count > size) return ERANGE;
    wcsncpy(destination, source, count);
    return 0;
}

int32_t wcsncat_s(wchar_t* destination, uint32_t size, const wchar_t* source, uint32_t count) {
    if (source == nullptr || destination == nullptr || size == 0) return EINVAL;
    // Refuse only what would not fit: the appended characters (at most count)
    // and the terminator after the current contents.
    const size_t destination_length = wcsnlen(destination, size);
    if (destination_length == size) return ERANGE;
    const size_t room = size - destination_length - 1;
    const size_t appended = wcsnlen(source, count < room + 1 ? count : room + 1);
    if (appended > room) return ERANGE;
    wcsncat(destination, source, appended);
    return 0;
}

int32_t _wcsset_s(wchar_t* string, uint32_t size, wchar_t character) {
    if (size == 0 || string == nullptr) return EINVAL;
    // A string that does not end within size is refused: nothing past size is
    // read or written.
    const size_t length = wcsnlen(string, size);
    if (length == size) return EINVAL;
    wmemset(string, character, length);
    return 0;
}

int32_t _wcsnset_s(wchar_t* string, uint32_t size, wchar_t character, uint32_t count) {
    if (size == 0 || string == nullptr) return EINVAL;
    if (count > size) return ERANGE;
    // The string's length is not consulted: a count beyond it overwrites the
    // terminator, as callers of this member expect.
    wmemset(string, character, count);
    return 0;
}

int32_t strcmpcase_s(const char* left, const char* right, uint32_t count) {
    // A missing argument answers EINVAL, indistinguishable from "left is greater".
    if (right == nullptr || left == nullptr) return EINVAL;
    return strncasecmp(left, right, count);
}

char* strtok_s(char* string, const char* delimiters, char** context) {
    // The C library dereferences both; without them there is no token.
    if (context == nullptr || delimiters == nullptr) return nullptr;
    return strtok_r(string, delimiters, context);
}

wchar_t* wcstok_s(wchar_t* string, const wchar_t* delimiters, wchar_t** context) {
    if (context == nullptr || delimiters == nullptr) return nullptr;
    return wcstok(string, delimiters, context);
}
