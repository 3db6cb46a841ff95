// Times in the record: RFC 3339, UTC, whole seconds ("2026-12-21T06:15:08Z").
#include <cstdio>
#include <ctime>

#include "record/run_record.h"

namespace vek::record {

std::string Rfc3339Utc(int64_t unix_seconds) {
    const time_t seconds = static_cast<time_t>(unix_seconds);
    struct tm utc {};
    // Fails when the year does not fit the tm field; the caller then gets an empty string.
    if (gmtime_r(&seconds, &utc) == nullptr) return {};
    char text[64];
    // Years above 9999 make the text longer than 20 characters, which ParseRfc3339Utc refuses.
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return {};
    return text;
}

std::optional<int64_t> ParseRfc3339Utc(const std::string& text) {
    // Exactly "YYYY-MM-DDTHH:MM:SSZ": digits where digits belong, nothing more.
    constexpr const char* kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != 20) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
    }
    // Relies on the shape check above: it subtracts '0' without testing for a digit.
    const auto number = [&](size_t at, size_t length) {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    struct tm utc {};
    // tm counts years from 1900 and months from 0, so "2026-12" becomes 126 and 11.
    utc.tm_year = number(0, 4) - 1900;
    utc.tm_mon = number(5, 2) - 1;
    utc.tm_mday = number(8, 2);
    utc.tm_hour = number(11, 2);
    utc.tm_min = number(14, 2);
    utc.tm_sec = number(17, 2);
    // timegm rewrites its argument in place, so the requested fields are saved for the comparison.
    // A second of 60 rolls over as well and is refused.
    const struct tm asked = utc;
    const time_t seconds = timegm(&utc);
    // timegm normalizes "02-30" into March; such a date is not a time.
    if (utc.tm_year != asked.tm_year || utc.tm_mon != asked.tm_mon ||
        utc.tm_mday != asked.tm_mday || utc.tm_hour != asked.tm_hour ||
        utc.tm_min != asked.tm_min || utc.tm_sec != asked.tm_sec)
        return std::nullopt;
    return static_cast<int64_t>(seconds);
}

}  // namespace vek::record
