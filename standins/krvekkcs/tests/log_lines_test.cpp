// The library's system-log lines as a syslog receiver gets them: RFC 3164,
// ident krvekkcs, facility daemon, the process's own pid; the password file
// warning; the copy on standard error in debug mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "log.h"
#include "settings.h"
#include "testing/log_receiver.h"
#include "testkit/scratch_directory.h"

namespace krvekkcs::test {
namespace {

using standin_log::testing::LogReceiver;

// The priority is facility and severity in one number: LOG_DAEMON (24) with LOG_WARNING (4) gives
// 28.
TEST(LogLines, ReachTheReceiverAsSyslogDatagrams) {
    LogReceiver receiver;
    // A value set beforehand must still be there afterwards, so that callers can log between a
    // failing call and their use of errno.
    errno = EAGAIN;
    Log(LOG_WARNING, "chunk %u of %u", 3u, 7u);
    EXPECT_EQ(errno, EAGAIN);
    const auto lines = receiver.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_DAEMON | LOG_WARNING);
    EXPECT_EQ(lines[0].ident, "krvekkcs");
    EXPECT_EQ(lines[0].pid, ::getpid());
    EXPECT_EQ(lines[0].text, "chunk 3 of 7");
}

TEST(LogLines, WithoutAReceiverAreDropped) {
    // No socket exists at this path, so the line cannot be delivered. Log must return normally all
    // the same and leave errno as it was.
    standin_log::SetSocketPath("/nonexistent/log");
    errno = ENOENT;
    Log(LOG_ERR, "nobody hears this");
    EXPECT_EQ(errno, ENOENT);
    // The path holds for the whole process, so it is put back for the tests that run after this
    // one.
    standin_log::SetSocketPath("/dev/log");
}

TEST(LogLines, CopiedToStandardErrorInDebugMode) {
    struct Case {
        const char* debug;
        bool copied;
    };
    // Unset, empty and "0" all mean off; "1" and "yes" stand for other values, which turn the copy
    // on.
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"1", true},
                          Case{"yes", true}}) {
        if (c.debug == nullptr) {
            ::unsetenv("VEKCERTPROV_DEBUG");
        } else {
            ::setenv("VEKCERTPROV_DEBUG", c.debug, 1);
        }
        ::testing::internal::CaptureStderr();
        Log(LOG_INFO, "using the Linux IPMI driver at %s", "/dev/ipmi0");
        const std::string copied = ::testing::internal::GetCapturedStderr();
        // The copy carries the ident as a prefix and a newline at its end, neither of which the
        // caller passes.
        EXPECT_EQ(copied, c.copied ? "krvekkcs: using the Linux IPMI driver at /dev/ipmi0\n" : "")
            << (c.debug ? c.debug : "(unset)");
    }
    ::unsetenv("VEKCERTPROV_DEBUG");
}

TEST(LogLines, APasswordFileOthersMayReadIsUsedWithAWarning) {
    vek::test::ScratchDirectory scratch;
    const std::string password_file = scratch / "password";
    vek::test::WriteFile(password_file, "s3cr3t-pa55\n");
    struct Case {
        mode_t mode;
        bool warned;
    };
    // 0640 gives read permission to the group and 0604 to others, so each of the two bits is tried
    // by itself. The owner-only modes 0600 and 0400 give no warning.
    for (const Case& c :
         {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true}}) {
        ASSERT_EQ(::chmod(password_file.c_str(), c.mode), 0);
        LogReceiver receiver;
        const auto password = ReadPasswordFile(password_file);
        ASSERT_TRUE(password.has_value());
        // The newline that ends the file is not part of the password.
        EXPECT_EQ(*password, "s3cr3t-pa55");
        const auto texts = receiver.Texts("krvekkcs");
        if (c.warned) {
            ASSERT_EQ(texts.size(), 1u) << std::oct << c.mode;
            EXPECT_EQ(texts[0], "password file " + password_file +
                                    " is readable by group or others; use mode 0600");
        } else {
            EXPECT_TRUE(texts.empty()) << std::oct << c.mode;
        }
        // Looks for the first part of the password only, so a line that gave away a shortened
        // password would fail too.
        for (const std::string& text : texts) EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    }
}

TEST(LogLines, AMissingPasswordFileSaysWhy) {
    LogReceiver receiver;
    // A missing file yields no value, which a caller can tell apart from an empty password.
    EXPECT_FALSE(ReadPasswordFile("/nonexistent/password").has_value());
    EXPECT_EQ(receiver.Texts("krvekkcs"),
              std::vector<std::string>{"password file /nonexistent/password cannot be opened: "
                                       "ENOENT (No such file or directory)"});
}

}  // namespace
}  // namespace krvekkcs::test
