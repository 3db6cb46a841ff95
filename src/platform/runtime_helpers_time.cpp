// Bounds-checked local-time conversion and time text.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "platform/runtime_helpers.h"

namespace {

// The conversions run in scratch space, so that only a complete text that
// fits reaches the caller: the text is 26 bytes with its terminator up to the
// year 9999, and the C library fails a later year after writing part of it.
constexpr size_t kTimeTextScratchSize = 64;

// Buffers of this size or less are refused: the text "Www Mmm dd hh:mm:ss yyyy\n"
// is 25 characters and needs a 26th for its terminator.
constexpr uint32_t kLargestRefusedTimeTextSize = 25;

// Largest values of the broken-down time fields that the conversion accepts.
constexpr unsigned kLastSecond = 59;  // leap seconds are refused
constexpr unsigned kLastMinute = 59;
constexpr unsigned kLastHour = 23;
constexpr unsigned kFirstDayOfMonth = 1;
constexpr unsigned kLastDayOfMonth = 31;
constexpr unsigned kLastMonth = 11;       // months count from 0
constexpr unsigned kLastWeekday = 6;      // days since Sunday
constexpr unsigned kLastDayOfYear = 365;  // days since 1 January, leap years included

// The fields are compared as unsigned, so a negative one is out of range too;
// the year (since 1900) only must not be negative.
bool FieldsInRange(const struct tm& t) {
    return static_cast<unsigned>(t.tm_sec) <= kLastSecond &&
           static_cast<unsigned>(t.tm_min) <= kLastMinute &&
           static_cast<unsigned>(t.tm_hour) <= kLastHour &&
           static_cast<unsigned>(t.tm_mday) >= kFirstDayOfMonth &&
           static_cast<unsigned>(t.tm_mday) <= kLastDayOfMonth &&
           static_cast<unsigned>(t.tm_mon) <= kLastMonth && t.tm_year >= 0 &&
           static_cast<unsigned>(t.tm_wday) <= kLastWeekday &&
           static_cast<unsigned>(t.tm_yday) <= kLastDayOfYear;
}

// Copies a conversion's text into the caller's buffer if it fits; a text too
// long for it is refused like a buffer that is too small, and the buffer
// stays empty.
int32_t StoreTimeText(const char* text, char* buffer, uint32_t size) {
    if (text == nullptr) return -1;
    const size_t length = strlen(text);
    if (length + 1 > size) return EINVAL;
    memcpy(buffer, text, length + 1);
    return 0;
}

}  // namespace

int32_t localtime_s(struct tm* broken_down, const time_t* time_value) {
    if (broken_down == nullptr || time_value == nullptr) return EINVAL;
    if (localtime_r(time_value, broken_down) == nullptr) return -1;
    return 0;
}

int32_t asctime_s(char* buffer, uint32_t size, const struct tm* broken_down) {
    if (size == 0 || buffer == nullptr) return EINVAL;
    buffer[0] = '\0';
    if (broken_down == nullptr) return EINVAL;
    if (size <= kLargestRefusedTimeTextSize) return EINVAL;
    if (!FieldsInRange(*broken_down)) return EINVAL;
    char scratch[kTimeTextScratchSize];
    return StoreTimeText(asctime_r(broken_down, scratch), buffer, size);
}

int32_t ctime_s(char* buffer, uint32_t size, const time_t* time_value) {
    if (size == 0 || buffer == nullptr) return EINVAL;
    buffer[0] = '\0';
    if (time_value == nullptr) return EINVAL;
    if (size <= kLargestRefusedTimeTextSize) return EINVAL;
    if (*time_value < 0) return EINVAL;
    char scratch[kTimeTextScratchSize];
    return StoreTimeText(ctime_r(time_value, scratch), buffer, size);
}

int32_t _get_timezone(long* seconds) {
    if (seconds == nullptr) return EINVAL;
    // As the C library holds it now: tzset is the caller's business.
    *seconds = timezone;
    return 0;
}
