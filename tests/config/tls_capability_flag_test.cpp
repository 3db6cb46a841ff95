// The TLS capability flag, written through the host support library into the
// agent's INI file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "config/agent_ini_path.h"
#include "config/tls_capability_flag.h"
#include "config/tls_capability_reading.h"
#include "krsupt.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

class TlsCapabilityFlagTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeDirectories(scratch_ / "agent/ini");
        setenv("KRSUPT_AGENT_DIR", (scratch_ / "agent").c_str(), 1);
    }
    void TearDown() override { unsetenv("KRSUPT_AGENT_DIR"); }
    std::string IniFile() const { return scratch_ / "agent/ini/krvekdy32.ini"; }
    ScratchDirectory scratch_;
};

TEST_F(TlsCapabilityFlagTest, CreatesTheIniFileBelowTheAgentDirectory) {
    EXPECT_EQ(UpdateConfigToPersistentStore("TRUE"), 0);
    EXPECT_EQ(ReadFile(IniFile()), "[Tavik TLS Capability]\nTLSCapable=TRUE\n");
}

TEST_F(TlsCapabilityFlagTest, ReplacesTheValueAndKeepsTheRestOfTheFile) {
    WriteFile(IniFile(),
              "; agent settings\n[General]\nPort=5989\n\n[Tavik TLS Capability]\nTLSCapable=FALSE\n"
              "Other=1\n");
    EXPECT_EQ(UpdateConfigToPersistentStore("TRUE"), 0);
    EXPECT_EQ(ReadFile(IniFile()),
              "; agent settings\n[General]\nPort=5989\n\n[Tavik TLS Capability]\nTLSCapable=TRUE\n"
              "Other=1\n");
}

TEST_F(TlsCapabilityFlagTest, FailuresComeBackAndWriteNothing) {
    // An agent directory longer than the 256-byte lookup buffer: the lookup fails.
    setenv("KRSUPT_AGENT_DIR", ("/" + std::string(300, 'd')).c_str(), 1);
    EXPECT_EQ(UpdateConfigToPersistentStore("TRUE"), -1);
    EXPECT_EQ(UpdateConfigToPersistentStore(nullptr), -1);

    // The writer's own refusal (no ini directory) is handed back unchanged.
    setenv("KRSUPT_AGENT_DIR", (scratch_ / "elsewhere").c_str(), 1);
    EXPECT_EQ(UpdateConfigToPersistentStore("TRUE"), KRSUPT_E_DIRECTORY_NOT_FOUND);
    EXPECT_FALSE(FileExists(scratch_ / "elsewhere"));
    EXPECT_FALSE(FileExists(IniFile()));
}

// The status program reads what the tool edits, up to the one size limit
// both keep, and never waits on something that is not a regular file.
TEST_F(TlsCapabilityFlagTest, StatusReadsWhatTheToolEditsAndRefusesTheRest) {
    const std::string flag = "[Tavik TLS Capability]\nTLSCapable=TRUE\n";
    const auto padded = [&](std::size_t size) {
        return flag + std::string(size - flag.size() - 1, ';') + "\n";
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> value;
        const char* reason;  // a part of the reason when there is no value
    };
    const std::vector<Case> cases = {
        {"regular file", [&] { WriteFile(IniFile(), flag); }, "TRUE", ""},
        {"at the size limit", [&] { WriteFile(IniFile(), padded(config::kMostIniBytes)); }, "TRUE",
         ""},
        {"one byte over the limit",
         [&] { WriteFile(IniFile(), padded(config::kMostIniBytes + 1)); }, std::nullopt,
         "larger than 16 MiB"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(IniFile().c_str(), 0644), 0); }, std::nullopt,
         "not a regular file"},
        {"directory", [&] { MakeDirectories(IniFile()); }, std::nullopt, "not a regular file"},
        {"missing", [] {}, std::nullopt, "cannot open"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(IniFile());
        c.arrange();
        const config::TlsCapabilityReading reading = config::ReadTlsCapability();
        EXPECT_EQ(reading.value, c.value) << c.name;
        EXPECT_NE(reading.reason.find(c.reason), std::string::npos)
            << c.name << ": " << reading.reason;
    }

    // The tool leaves a file over the limit as it is.
    const std::string large = padded(config::kMostIniBytes + 1);
    WriteFile(IniFile(), large);
    EXPECT_EQ(UpdateConfigToPersistentStore("FALSE"), -1);
    EXPECT_EQ(ReadFile(IniFile()), large);
    WriteFile(IniFile(), padded(config::kMostIniBytes - 1));  // "FALSE" is one byte longer
    EXPECT_EQ(UpdateConfigToPersistentStore("FALSE"), 0);
    EXPECT_EQ(config::ReadTlsCapability().value, "FALSE");
}

}  // namespace
}  // namespace vek::test
