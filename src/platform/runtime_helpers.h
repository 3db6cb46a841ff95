// The program's family of bounds-checked runtime helpers. Each member's line
// says what it returns; errno numbers are 0, EINVAL 22, ERANGE 34, ENOMEM 12.
// Null-pointer checks come before size checks. Sizes of narrow destinations
// count bytes, of wide ones wchar_t characters. A refused call leaves its
// outputs as they were, except where noted.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <wchar.h>

#include "platform/export.h"

// 0; EINVAL for a null pointer; ERANGE for count 0 or a destination smaller than count.
VEK_EXPORT int32_t VEKmemcpy_s(void* destination, uint32_t destination_size, const void* source,
                               uint32_t count);
// 0; EINVAL for a null pointer; ERANGE when the source and terminator do not fit.
VEK_EXPORT int32_t strcpy_s(char* destination, uint32_t size, const char* source);
// As strcpy_s, in wide characters.
VEK_EXPORT int32_t wcscpy_s(wchar_t* destination, uint32_t size, const wchar_t* source);
// 0; EINVAL for a null pointer; ERANGE when both texts and terminator do not fit.
VEK_EXPORT int32_t strcat_s(char* destination, uint32_t size, const char* source);
// As strcat_s, in wide characters.
VEK_EXPORT int32_t wcscat_s(wchar_t* destination, uint32_t size, const wchar_t* source);
// 0; EINVAL for a null pointer; ERANGE unless text, count more and a terminator fit.
VEK_EXPORT int32_t strncat_s(char* destination, uint32_t size, const char* source, uint32_t count);
// 0; EINVAL for a null pointer, size 0 or count not below size (no terminator is added).
VEK_EXPORT int32_t strncpy_s(char* destination, uint32_t size, const char* source, uint32_t count);
// 0; EINVAL for a null pointer or size 0; ERANGE for count above size.
VEK_EXPORT int32_t wcsncpy_s(wchar_t* destination, uint32_t size, const wchar_t* source,
                             uint32_t count);
// 0; EINVAL for a null pointer or size 0; ERANGE when the appended text does not fit.
VEK_EXPORT int32_t wcsncat_s(wchar_t* destination, uint32_t size, const wchar_t* source,
                             uint32_t count);
// 0; EINVAL for a null string, size 0 or no terminator within size.
VEK_EXPORT int32_t _wcsset_s(wchar_t* string, uint32_t size, wchar_t character);
// 0; EINVAL for a null string or size 0; ERANGE for count above size.
VEK_EXPORT int32_t _wcsnset_s(wchar_t* string, uint32_t size, wchar_t character, uint32_t count);
// strncasecmp's result; EINVAL (reads as "greater") for a null pointer.
VEK_EXPORT int32_t strcmpcase_s(const char* left, const char* right, uint32_t count);
// The next token or null; null, touching nothing, without delimiters or context.
VEK_EXPORT char* strtok_s(char* string, const char* delimiters, char** context);
// As strtok_s, in wide characters.
VEK_EXPORT wchar_t* wcstok_s(wchar_t* string, const wchar_t* delimiters, wchar_t** context);

// The formatted length; -1 for a bad argument or an overflow (which leaves "").
VEK_EXPORT int32_t sprintf_s(char* buffer, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// vsnprintf's result limited to count bytes; -1 for a bad argument or text past size.
VEK_EXPORT int32_t _snprintf_s(char* buffer, uint32_t size, uint32_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// 0; EINVAL for a null buffer or size 0; ERANGE when the text and terminator do not fit.
VEK_EXPORT int32_t _ltoa_s(int32_t value, char* buffer, uint32_t size, int32_t radix);
// As _ltoa_s, for an unsigned value.
VEK_EXPORT int32_t _ultoa_s(uint32_t value, char* buffer, uint32_t size, int32_t radix);

// 0 (also for an unset name or a size query); EINVAL for bad arguments; ERANGE if too small.
VEK_EXPORT int32_t getenv_s(uint32_t* required_size, char* buffer, uint32_t size, const char* name);
// 0 with a malloc'd copy; EINVAL for bad arguments or an unset name; ENOMEM.
VEK_EXPORT int32_t _dupenv_s(char** buffer, uint32_t* size, const char* name);
// 0; EINVAL for a null argument; fopen's errno on failure.
VEK_EXPORT int32_t fopen_s(FILE** stream, const char* path, const char* mode);
// 0; EINVAL for a null argument; open's errno on failure (the descriptor is then -1).
VEK_EXPORT int32_t _sopen_s(int* descriptor, const char* path, int flags);
// 0 with the created file's name; EINVAL for a null buffer or size below 7; -1 if mkstemp fails.
VEK_EXPORT int32_t tmpnam_s(char* buffer, uint32_t size);
// 0; EINVAL for a null pointer; -1 if the conversion fails.
VEK_EXPORT int32_t localtime_s(struct tm* broken_down, const time_t* time_value);
// 0; EINVAL for bad arguments, size 25 or less or a field out of range; -1 if it fails.
VEK_EXPORT int32_t asctime_s(char* buffer, uint32_t size, const struct tm* broken_down);
// 0; EINVAL for bad arguments, size 25 or less or a negative time; -1 if it fails.
VEK_EXPORT int32_t ctime_s(char* buffer, uint32_t size, const time_t* time_value);
// 0 with the C library's current timezone (seconds west of UTC); EINVAL for null.
VEK_EXPORT int32_t _get_timezone(long* seconds);
