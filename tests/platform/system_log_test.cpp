// How log lines spell errno values, which other subsystems' lines and the
// administrator's searches rely on.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/system_log.h"

namespace vek::test {
namespace {

using vek::platform::ErrnoText;

TEST(ErrnoTextTest, NamesTheValueAndItsDescription) {
    const struct {
        int error_number;
        const char* text;
    } cases[] = {
        {ENOENT, "ENOENT (No such file or directory)"},
        {EACCES, "EACCES (Permission denied)"},
        {ENOSPC, "ENOSPC (No space left on device)"},
        {0, "no errno"},
        {99999, "errno 99999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(ErrnoText(c.error_number).c_str()), c.text) << c.error_number;
    }
}

// Callers log a failure and then report errno: logging must not change it.
TEST(LogEventTest, LeavesErrnoAsItWas) {
    errno = ENOSPC;
    vek::platform::LogEvent(LOG_INFO, "system log test line");
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace vek::test
