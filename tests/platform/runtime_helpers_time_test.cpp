// Time members, with the process's time zone pinned to UTC.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded_buffer.h"
#include "platform/runtime_helpers.h"

using vek::test::GuardedBuffer;

namespace {

// Checks the conversions from a time value to fields and to text, and the zone offset the C
// library reports. The time zone belongs to the whole process, so the fixture sets it before each
// test and puts the earlier one back afterwards; the expected texts and fields hold only in UTC.
// The text tests go row by row: each starts from a fresh buffer, compares the answer, then either
// the text or an untouched buffer. Throughout, EINVAL marks arguments the member refuses itself,
// and -1 a value the C library could not convert or print.
const std::string kInitial = "zzzzzzzzzz";

class RuntimeHelpersTime : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string at once, because the setenv in UseZone may invalidate the pointer
        // getenv returned.
        if (const char* zone = getenv("TZ")) previous_zone_ = zone;
        UseZone("UTC0");
    }
    void TearDown() override {
        // An unset TZ is kept apart from an empty one, since the library treats the two
        // differently; it has to be removed again, not set to "".
        if (previous_zone_) {
            setenv("TZ", previous_zone_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Needed after either branch: changing the environment alone leaves the test's zone loaded
        // in the library.
        tzset();
    }
    static void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

  private:
    std::optional<std::string> previous_zone_;
};

// Wednesday 30 June 1993, 21:49:08.
struct tm SampleTime() {
    // Zeroing also settles the fields not set below, such as the daylight saving flag.
    struct tm t = {};
    t.tm_sec = 8;
    t.tm_min = 49;
    t.tm_hour = 21;
    t.tm_mday = 30;
    // Months count from 0 and years from 1900, so 5 is June and 93 is 1993.
    t.tm_mon = 5;
    t.tm_year = 93;
    t.tm_wday = 3;
    // Counted from 0: the 151 days of January to May 1993 plus 29.
    t.tm_yday = 180;
    return t;
}

TEST_F(RuntimeHelpersTime, LocaltimeS) {
    struct tm broken_down = {};
    const time_t epoch = 0;
    ASSERT_EQ(localtime_s(&broken_down, &epoch), 0);
    EXPECT_EQ(broken_down.tm_year, 70);
    EXPECT_EQ(broken_down.tm_mday, 1);
    // Days of the week count from Sunday as 0, and 1 January 1970 was a Thursday.
    EXPECT_EQ(broken_down.tm_wday, 4);

    // A year beyond what struct tm holds.
    const time_t far_future = static_cast<time_t>(INT64_MAX);
    EXPECT_EQ(localtime_s(&broken_down, &far_future), -1);
    EXPECT_EQ(localtime_s(nullptr, &epoch), EINVAL);
    EXPECT_EQ(localtime_s(&broken_down, nullptr), EINVAL);
}

TEST_F(RuntimeHelpersTime, AsctimeS) {
    struct AsctimeCase {
        const char* name;
        uint32_t size;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*change)(struct tm&);  // applied to the sample time
        int32_t result;
        std::optional<std::string> text;  // nullopt: buffer untouched
    };
    auto none = [](struct tm&) {};
    // The text is 25 characters with its newline, so 26 is the least size. A refusal leaves an
    // empty string, except at size zero, where there is no cell to empty. Fields are checked for
    // range, not against each other: the 1900 and 9999 rows still print "Wed". The last printable
    // year is 1900 + 8099 = 9999.
    const std::vector<AsctimeCase> cases = {
        {"sample time", 26, none, 0, "Wed Jun 30 21:49:08 1993\n"},
        {"larger buffer", 40, none, 0, "Wed Jun 30 21:49:08 1993\n"},
        {"size 25", 25, none, EINVAL, ""},
        {"size zero", 0, none, EINVAL, std::nullopt},
        {"seconds 60", 26, [](struct tm& t) { t.tm_sec = 60; }, EINVAL, ""},
        {"negative seconds", 26, [](struct tm& t) { t.tm_sec = -1; }, EINVAL, ""},
        {"minutes 60", 26, [](struct tm& t) { t.tm_min = 60; }, EINVAL, ""},
        {"hours 24", 26, [](struct tm& t) { t.tm_hour = 24; }, EINVAL, ""},
        {"day of month 0", 26, [](struct tm& t) { t.tm_mday = 0; }, EINVAL, ""},
        {"day of month 32", 26, [](struct tm& t) { t.tm_mday = 32; }, EINVAL, ""},
        {"month 12", 26, [](struct tm& t) { t.tm_mon = 12; }, EINVAL, ""},
        {"negative month", 26, [](struct tm& t) { t.tm_mon = -1; }, EINVAL, ""},
        {"year before 1900", 26, [](struct tm& t) { t.tm_year = -1; }, EINVAL, ""},
        {"weekday 7", 26, [](struct tm& t) { t.tm_wday = 7; }, EINVAL, ""},
        {"day of year 366", 26, [](struct tm& t) { t.tm_yday = 366; }, EINVAL, ""},
        {"year 1900", 26, [](struct tm& t) { t.tm_year = 0; }, 0, "Wed Jun 30 21:49:08 1900\n"},
        {"year 9999", 26, [](struct tm& t) { t.tm_year = 8099; }, 0, "Wed Jun 30 21:49:08 9999\n"},
        // The C library refuses a five-digit year after writing part of it:
        // none of that reaches the buffer.
        {"year 10000", 40, [](struct tm& t) { t.tm_year = 8100; }, -1, ""},
        {"year the library cannot print", 40, [](struct tm& t) { t.tm_year = INT_MAX; }, -1, ""},
    };
    for (const AsctimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        struct tm broken_down = SampleTime();
        c.change(broken_down);
        GuardedBuffer<char> buffer(kInitial);
        EXPECT_EQ(asctime_s(buffer.data(), c.size, &broken_down), c.result);
        if (c.text) {
            EXPECT_EQ(buffer.Text(), *c.text);
            // The cells between the terminator and size are left open; those from size on must be
            // as they were.
            EXPECT_TRUE(buffer.SameFrom(GuardedBuffer<char>(kInitial), c.size)) << buffer;
        } else {
            EXPECT_EQ(buffer, GuardedBuffer<char>(kInitial));
        }
        // The missing buffer is noticed before anything is printed: the year 10000 rows answer -1
        // above but EINVAL here.
        EXPECT_EQ(asctime_s(nullptr, c.size, &broken_down), EINVAL);
    }
}

TEST_F(RuntimeHelpersTime, AsctimeSNullTimeLeavesTheEmptyString) {
    GuardedBuffer<char> buffer(kInitial);
    EXPECT_EQ(asctime_s(buffer.data(), 26, nullptr), EINVAL);
    EXPECT_EQ(buffer.Text(), "");
}

TEST_F(RuntimeHelpersTime, CtimeS) {
    struct CtimeCase {
        const char* name;
        uint32_t size;
        std::optional<time_t> value;  // nullopt: a null time pointer
        int32_t result;
        std::optional<std::string> text;  // nullopt: buffer untouched
    };
    // 741476948 is 8581 days of 86400 seconds plus 78548 seconds, which is 21:49:08. One second
    // separates the last row that prints, 253402300799, from the first that needs a five-digit
    // year. A negative time is refused with EINVAL, although it would name a date before 1970.
    const std::vector<CtimeCase> cases = {
        {"epoch", 26, 0, 0, "Thu Jan  1 00:00:00 1970\n"},
        {"sample time", 26, 741476948, 0, "Wed Jun 30 21:49:08 1993\n"},
        {"size 25", 25, 0, EINVAL, ""},
        {"size zero", 0, 0, EINVAL, std::nullopt},
        {"null time", 26, std::nullopt, EINVAL, ""},
        {"negative time", 26, -1, EINVAL, ""},
        {"last second of 9999", 26, 253402300799, 0, "Fri Dec 31 23:59:59 9999\n"},
        {"year 10000", 40, 253402300800, -1, ""},
        {"time the library cannot convert", 40, INT64_MAX, -1, ""},
    };
    for (const CtimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer<char> buffer(kInitial);
        const time_t value = c.value.value_or(0);
        const time_t* pointer = c.value ? &value : nullptr;
        EXPECT_EQ(ctime_s(buffer.data(), c.size, pointer), c.result);
        if (c.text) {
            EXPECT_EQ(buffer.Text(), *c.text);
            EXPECT_TRUE(buffer.SameFrom(GuardedBuffer<char>(kInitial), c.size)) << buffer;
        } else {
            EXPECT_EQ(buffer, GuardedBuffer<char>(kInitial));
        }
        EXPECT_EQ(ctime_s(nullptr, c.size, pointer), EINVAL);
    }
}

TEST_F(RuntimeHelpersTime, GetTimezoneReportsTheZoneTheLibraryHolds) {
    long seconds = 0;
    UseZone("EST5");
    ASSERT_EQ(_get_timezone(&seconds), 0);
    // The offset is positive west of Greenwich: EST5 is five hours behind UTC and gives 18000.
    EXPECT_EQ(seconds, 5 * 3600);

    // A changed TZ is not loaded by the member itself.
    setenv("TZ", "UTC0", 1);
    ASSERT_EQ(_get_timezone(&seconds), 0);
    EXPECT_EQ(seconds, 5 * 3600);
    tzset();
    ASSERT_EQ(_get_timezone(&seconds), 0);
    EXPECT_EQ(seconds, 0);

    EXPECT_EQ(_get_timezone(nullptr), EINVAL);
}

}  // namespace
