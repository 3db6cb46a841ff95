// The environment settings and the password file.
#include "settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scratch_directory.h"

namespace krvekkcs {
namespace {

using Environment = std::map<std::string, std::string>;

// Feeds ReadSettings from a map instead of the process environment, so these tests neither change
// nor depend on real variables. An absent name gives null and a present but empty one gives "".
// The returned pointers refer to strings inside the map, which the caller keeps alive throughout
// the call.
std::optional<Settings> Read(const Environment& environment) {
    return ReadSettings([&](const char* name) -> const char* {
        auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
}

Environment Lan(Environment extra = {}) {
    Environment environment = {{"KRVEKKCS_INTERFACE", "lan"},
                               {"KRVEKKCS_LAN_HOST", "127.0.0.1:6230"}};
    for (auto& [name, value] : extra) environment[name] = value;
    return environment;
}

TEST(ReadSettings, ChoosesTheInterface) {
    // An absent variable and an empty one both select in-band, and "inband" and "openipmi" are two
    // spellings of the same kind.
    const std::vector<std::pair<Environment, InterfaceKind>> cases = {
        {{}, InterfaceKind::InBand},
        {{{"KRVEKKCS_INTERFACE", ""}}, InterfaceKind::InBand},
        {{{"KRVEKKCS_INTERFACE", "inband"}}, InterfaceKind::InBand},
        {{{"KRVEKKCS_INTERFACE", "openipmi"}}, InterfaceKind::InBand},
        {Lan(), InterfaceKind::Lan},
    };
    for (const auto& [environment, kind] : cases) {
        const auto settings = Read(environment);
        // Must be an ASSERT: the next line dereferences the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->interface_kind, kind);
    }
}

TEST(ReadSettings, TakesTheLanSettingsWithTheirDefaults) {
    auto settings = Read(Lan());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->lan.host, "127.0.0.1:6230");
    EXPECT_EQ(settings->lan.user, "");
    EXPECT_EQ(settings->lan.password_file, "");
    EXPECT_EQ(settings->lan.cipher_suite, 3);
    EXPECT_EQ(settings->lan.session_timeout_ms, 20000u);

    // Each optional variable now has a value different from its default, so a setting that was
    // ignored would show up as the default.
    settings = Read(Lan({{"KRVEKKCS_LAN_USER", "admin"},
                         {"KRVEKKCS_LAN_PASSWORD_FILE", "/etc/vek/bmc-password"},
                         {"KRVEKKCS_LAN_CIPHER_SUITE", "17"},
                         {"KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "1500"}}));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->lan.user, "admin");
    EXPECT_EQ(settings->lan.password_file, "/etc/vek/bmc-password");
    EXPECT_EQ(settings->lan.cipher_suite, 17);
    EXPECT_EQ(settings->lan.session_timeout_ms, 1500u);
}

TEST(ReadSettings, RefusesMalformedValues) {
    // Several values are picked to catch a specific slip. 259 cut down to 8 bits would become 3,
    // the valid default suite, so the range has to be checked before narrowing. 99 and 600001 lie
    // one step outside the accepted range of 100 to 600000 ms. The last number has 23 digits and
    // does not fit in 64 bits.
    const std::vector<std::pair<std::string, Environment>> cases = {
        {"unknown interface", {{"KRVEKKCS_INTERFACE", "serial"}}},
        {"direct KCS access, which libfreeipmi cannot do here", {{"KRVEKKCS_INTERFACE", "kcs"}}},
        {"direct SSIF access, likewise", {{"KRVEKKCS_INTERFACE", "ssif"}}},
        {"interface in capitals", {{"KRVEKKCS_INTERFACE", "LAN"}}},
        {"LAN without a host", {{"KRVEKKCS_INTERFACE", "lan"}}},
        {"LAN with an empty host", Lan({{"KRVEKKCS_LAN_HOST", ""}})},
        {"cipher suite not a number", Lan({{"KRVEKKCS_LAN_CIPHER_SUITE", "three"}})},
        {"cipher suite with trailing text", Lan({{"KRVEKKCS_LAN_CIPHER_SUITE", "3 "}})},
        {"negative cipher suite", Lan({{"KRVEKKCS_LAN_CIPHER_SUITE", "-3"}})},
        {"cipher suite above 255", Lan({{"KRVEKKCS_LAN_CIPHER_SUITE", "259"}})},
        {"time-out below 100 ms", Lan({{"KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "99"}})},
        {"time-out above 10 minutes", Lan({{"KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "600001"}})},
        {"time-out overflowing",
         Lan({{"KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "99999999999999999999999"}})},
    };
    for (const auto& [name, environment] : cases) {
        EXPECT_FALSE(Read(environment)) << name;
    }
}

TEST(ReadPasswordFile, TakesTheFirstLineWithoutItsLineEnding) {
    vek::test::ScratchDirectory directory;
    // Only the line ending is removed, so blanks inside and around the password stay. The
    // 5000-character second line shows that the length limit applies to the first line and not to
    // the whole file. 1023 characters is the longest password accepted, here without a final
    // newline.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secretpw\n", "secretpw"},
        {"secretpw", "secretpw"},
        {"secretpw\r\n", "secretpw"},
        {"first\nsecond\n", "first"},
        {" spaced pass \n", " spaced pass "},
        {"\n", ""},
        {"", ""},
        {"short\n" + std::string(5000, 'x') + "\n", "short"},
        {std::string(1023, 'p'), std::string(1023, 'p')},
    };
    for (const auto& [content, expected] : cases) {
        const std::string path = directory / "password";
        vek::test::WriteFile(path, content);
        // The expected text is wrapped in an optional so that an empty password, from an empty
        // file or a blank first line, stays distinct from a failed read.
        EXPECT_EQ(ReadPasswordFile(path), std::optional<std::string>(expected)) << content;
    }
}

TEST(ReadPasswordFile, RefusesAMissingFileEmbeddedNulAndAnEndlessLine) {
    vek::test::ScratchDirectory directory;
    EXPECT_FALSE(ReadPasswordFile(directory / "missing"));
    EXPECT_FALSE(ReadPasswordFile(directory.path()));  // a directory
    // The length of 8 is given explicitly, since a string built from the bare literal would stop
    // at the NUL and the file would hold just "sec".
    vek::test::WriteFile(directory / "nul", std::string("sec\0ret\n", 8));
    EXPECT_FALSE(ReadPasswordFile(directory / "nul"));
    // One character more than the longest accepted line. It must be refused, not cut to 1023,
    // because a shortened password would be a different one.
    vek::test::WriteFile(directory / "long", std::string(1024, 'p') + "\n");
    EXPECT_FALSE(ReadPasswordFile(directory / "long"));
}

}  // namespace
}  // namespace krvekkcs
