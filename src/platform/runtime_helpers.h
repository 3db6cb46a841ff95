// The program's family of bounds-checked runtime helpers. Results are errno
// numbers (0, EINVAL 22, ERANGE 34, ENOMEM 12) unless a member says otherwise.
// Sizes of narrow destinations count bytes, of wide ones wchar_t characters.
// A refused call leaves its outputs as they were, except where noted.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <wchar.h>

#include "platform/export.h"

VEK_EXPORT int32_t VEKmemcpy_s(void* destination, uint32_t destination_size, const void* source,
                               uint32_t count);
VEK_EXPORT int32_t strcpy_s(char* destination, uint32_t size, const char* source);
VEK_EXPORT int32_t wcscpy_s(wchar_t* destination, uint32_t size, const wchar_t* source);
VEK_EXPORT int32_t strcat_s(char* destination, uint32_t size, const char* source);
VEK_EXPORT int32_t wcscat_s(wchar_t* destination, uint32_t size, const wchar_t* source);
VEK_EXPORT int32_t strncat_s(char* destination, uint32_t size, const char* source, uint32_t count);
VEK_EXPORT int32_t strncpy_s(char* destination, uint32_t size, const char* source, uint32_t count);
VEK_EXPORT int32_t wcsncpy_s(wchar_t* destination, uint32_t size, const wchar_t* source,
                             uint32_t count);
VEK_EXPORT int32_t wcsncat_s(wchar_t* destination, uint32_t size, const wchar_t* source,
                             uint32_t count);
VEK_EXPORT int32_t _wcsset_s(wchar_t* string, uint32_t size, wchar_t character);
VEK_EXPORT int32_t _wcsnset_s(wchar_t* string, uint32_t size, wchar_t character, uint32_t count);
VEK_EXPORT int32_t strcmpcase_s(const char* left, const char* right, uint32_t count);
VEK_EXPORT char* strtok_s(char* string, const char* delimiters, char** context);
VEK_EXPORT wchar_t* wcstok_s(wchar_t* string, const wchar_t* delimiters, wchar_t** context);

VEK_EXPORT int32_t sprintf_s(char* buffer, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
VEK_EXPORT int32_t _snprintf_s(char* buffer, uint32_t size, uint32_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
VEK_EXPORT int32_t _ltoa_s(int32_t value, char* buffer, uint32_t size, int32_t radix);
VEK_EXPORT int32_t _ultoa_s(uint32_t value, char* buffer, uint32_t size, int32_t radix);

VEK_EXPORT int32_t getenv_s(uint32_t* required_size, char* buffer, uint32_t size, const char* name);
VEK_EXPORT int32_t _dupenv_s(char** buffer, uint32_t* size, const char* name);
VEK_EXPORT int32_t fopen_s(FILE** stream, const char* path, const char* mode);
VEK_EXPORT int32_t _sopen_s(int* descriptor, const char* path, int flags);
VEK_EXPORT int32_t tmpnam_s(char* buffer, uint32_t size);
VEK_EXPORT int32_t localtime_s(struct tm* broken_down, const time_t* time_value);
VEK_EXPORT int32_t asctime_s(char* buffer, uint32_t size, const struct tm* broken_down);
VEK_EXPORT int32_t ctime_s(char* buffer, uint32_t size, const time_t* time_value);
VEK_EXPORT int32_t _get_timezone(long* seconds);
