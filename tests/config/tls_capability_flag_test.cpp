// The TLS capability flag, written through the host support library into the
// agent's INI file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/tls_capability_flag.h"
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

}  // namespace
}  // namespace vek::test
