// The settings file beneath the environment.
#include "settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scratch_directory.h"

namespace krvekkcs {
namespace {

using vek::test::ScratchDirectory;
using vek::test::WriteFile;

// Sets (or unsets) one environment variable while it lives and puts back
// what was there.
class ScopedVariable {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes. A null value removes the variable, while
    // "" sets it to empty; the tests below need both states.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* previous = std::getenv(name)) previous_ = previous;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // An empty previous_ means the variable did not exist, so it is removed again instead of being
    // left behind as an empty string.
    ~ScopedVariable() {
        if (previous_)
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Uses the same file name on each call, so one scratch directory holds one settings file at a
// time. The explicit chmod gives exactly the requested mode whatever the umask is; a umask of 022
// would otherwise turn 0664 into 0644 and hide the group-writable case.
std::string WriteSettings(const ScratchDirectory& scratch, const std::string& content,
                          mode_t mode = 0600) {
    const std::string path = scratch / "krvekkcs.conf";
    WriteFile(path, content);
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(SettingsFile, ReadsKeyValueLines) {
    struct Case {
        const char* what;
        std::string content;
        std::optional<SettingsFileValues> expected;  // nothing: refused
    };
    // An accepted file yields a map, which may be empty, and a refused one yields nullopt, so one
    // bad line discards the good lines too: the unknown-name case starts with a valid interface
    // line. The NUL case passes its length of 22 because a plain C string would end after "a", at
    // 19 characters, and look valid.
    const std::vector<Case> cases = {
        {"empty file", "", SettingsFileValues{}},
        {"comments and blank lines", "# written by the fleet role\n\n   \nKRVEKKCS_INTERFACE=lan\n",
         SettingsFileValues{{"KRVEKKCS_INTERFACE", "lan"}}},
        {"blanks around key and value, CRLF, no final newline",
         " KRVEKKCS_LAN_HOST = 10.1.2.3:623 \r\nKRVEKKCS_LAN_USER=admin",
         SettingsFileValues{{"KRVEKKCS_LAN_HOST", "10.1.2.3:623"}, {"KRVEKKCS_LAN_USER", "admin"}}},
        {"value holding '='", "KRVEKKCS_LAN_PASSWORD_FILE=/etc/a=b\n",
         SettingsFileValues{{"KRVEKKCS_LAN_PASSWORD_FILE", "/etc/a=b"}}},
        {"the later of two lines wins", "KRVEKKCS_LAN_USER=a\nKRVEKKCS_LAN_USER=b\n",
         SettingsFileValues{{"KRVEKKCS_LAN_USER", "b"}}},
        {"empty value", "KRVEKKCS_LAN_USER=\n", SettingsFileValues{{"KRVEKKCS_LAN_USER", ""}}},
        {"line without '='", "KRVEKKCS_INTERFACE lan\n", std::nullopt},
        {"unknown name", "KRVEKKCS_INTERFACE=lan\nKRVEKKCS_LAN_HOSTS=x\n", std::nullopt},
        // The password itself never belongs here, only the path of its file.
        {"a password", "KRVEKKCS_LAN_PASSWORD=secret\n", std::nullopt},
        {"another program's variable", "LD_PRELOAD=/tmp/x.so\n", std::nullopt},
        {"NUL byte", std::string("KRVEKKCS_LAN_USER=a\0b\n", 22), std::nullopt},
    };
    for (const auto& test_case : cases) {
        // A new directory for each case keeps a file left by the previous case from affecting the
        // result.
        ScratchDirectory scratch;
        EXPECT_EQ(ReadSettingsFile(WriteSettings(scratch, test_case.content)), test_case.expected)
            << test_case.what;
    }
}

TEST(SettingsFile, RefusesFilesItCannotTrust) {
    ScratchDirectory scratch;
    // Compared with an empty map rather than just tested for truth, since the optional must hold a
    // value and that value must have no entries.
    EXPECT_EQ(ReadSettingsFile(scratch / "missing.conf"), SettingsFileValues{})
        << "no file: no settings, and no failure";
    const std::string line = "KRVEKKCS_INTERFACE=lan\n";
    // Being readable by others is accepted; the two refusals that follow add only a write bit for
    // group (0020) or for others (0002).
    EXPECT_TRUE(ReadSettingsFile(WriteSettings(scratch, line, 0644)));
    EXPECT_FALSE(ReadSettingsFile(WriteSettings(scratch, line, 0664))) << "group-writable";
    EXPECT_FALSE(ReadSettingsFile(WriteSettings(scratch, line, 0602))) << "world-writable";
    EXPECT_FALSE(ReadSettingsFile(scratch.path())) << "a directory";
    // The text grows by 26 bytes a round until it passes the limit, so it ends between 1 and 26
    // bytes above it. It holds nothing but comment lines, which are valid content, so only the
    // size can cause the refusal.
    std::string large;
    while (large.size() <= kSettingsFileReadLimit) large += "# padding padding padding\n";
    EXPECT_FALSE(ReadSettingsFile(WriteSettings(scratch, large))) << "too large";
}

TEST(SettingsFile, EnvironmentWinsWhenSetAndNotEmpty) {
    ScratchDirectory scratch;
    const std::string path = WriteSettings(scratch,
                                           "KRVEKKCS_INTERFACE=lan\n"
                                           "KRVEKKCS_LAN_HOST=192.0.2.1\n"
                                           "KRVEKKCS_LAN_USER=from-file\n"
                                           "KRVEKKCS_LAN_SESSION_TIMEOUT_MS=1500\n");
    // The four variables cover the ways the two sources can meet: unset here and for the time-out,
    // set for the host, and set but empty for the user. Unsetting them explicitly keeps values
    // inherited from the shell that runs the tests out of the result.
    ScopedVariable interface("KRVEKKCS_INTERFACE", nullptr);
    ScopedVariable host("KRVEKKCS_LAN_HOST", "127.0.0.1:9001");
    ScopedVariable user("KRVEKKCS_LAN_USER", "");
    ScopedVariable timeout("KRVEKKCS_LAN_SESSION_TIMEOUT_MS", nullptr);
    const auto settings = ReadSettingsFromEnvironmentAndFile(path);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->interface_kind, InterfaceKind::Lan);
    EXPECT_EQ(settings->lan.host, "127.0.0.1:9001");
    EXPECT_EQ(settings->lan.user, "from-file") << "an empty variable counts as unset";
    EXPECT_EQ(settings->lan.session_timeout_ms, 1500u);
}

TEST(SettingsFile, ValuesFromTheFileAreCheckedLikeTheEnvironment) {
    ScratchDirectory scratch;
    // Both variables are removed so that the interface and host checks below see only what the
    // file supplies.
    ScopedVariable interface("KRVEKKCS_INTERFACE", nullptr);
    ScopedVariable host("KRVEKKCS_LAN_HOST", nullptr);
    EXPECT_FALSE(
        ReadSettingsFromEnvironmentAndFile(WriteSettings(scratch, "KRVEKKCS_INTERFACE=serial\n")));
    EXPECT_FALSE(
        ReadSettingsFromEnvironmentAndFile(WriteSettings(scratch, "KRVEKKCS_INTERFACE=lan\n")))
        << "lan without a host";
    EXPECT_FALSE(ReadSettingsFromEnvironmentAndFile(WriteSettings(scratch, "nonsense\n")))
        << "a refused file gives no settings at all, not the in-band default";
    // With no file and no interface variable, neither source names an interface and the in-band
    // default applies. This is the counterpart of the refused file above, which must not fall back
    // to it.
    const auto in_band = ReadSettingsFromEnvironmentAndFile(scratch / "missing.conf");
    ASSERT_TRUE(in_band);
    EXPECT_EQ(in_band->interface_kind, InterfaceKind::InBand);
}

}  // namespace
}  // namespace krvekkcs
