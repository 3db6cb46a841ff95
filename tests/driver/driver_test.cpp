// The tool's command line and the outcomes that need no controller: a wrong
// argument touches nothing; a run whose upload cannot reach any controller
// leaves the bundle that was there before it, or none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeDirectories(scratch_ / "etc");
        MakeDirectories(scratch_ / "agent/ini");
    }

    ProcessResult Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VEK_TEST_TOOL);
        ProcessOptions options;
        options.working_directory = scratch_.path();
        options.environment = {{"LD_LIBRARY_PATH", StandinLibraryPath()},
                               {"KRSUPT_AGENT_DIR", scratch_ / "agent"}};
        // In-band, and this machine has no IPMI system interface.
        options.unset_environment = {"KRVEKKCS_INTERFACE"};
        return RunProcess(arguments, options);
    }

    std::string Bundle() const { return scratch_ / "etc/rceclient.p12"; }
    std::string Ini() const { return scratch_ / "agent/ini/krvekdy32.ini"; }

    ScratchDirectory scratch_;
};

TEST_F(DriverTest, AnyOtherCommandLineFailsAndTouchesNothing) {
    const std::vector<std::vector<std::string>> command_lines = {
        {},
        {"-install", "-delete"},
        {"-delete", "-delete"},
        {"-Install"},
        {"-INSTALL"},
        {"-install "},
        {" -install"},
        {"--install"},
        {"-del"},
        {"-delet"},
        {"-deletee"},
        {"install"},
        {"delete"},
        {""},
    };
    WriteFile(Bundle(), "an earlier bundle");
    for (const auto& command_line : command_lines) {
        std::string shown;
        for (const auto& argument : command_line) shown += "[" + argument + "]";
        const ProcessResult result = Run(command_line);
        EXPECT_EQ(result.exit_status, 255) << shown;
        EXPECT_EQ(result.standard_output, "") << shown;
        EXPECT_EQ(result.standard_error, "usage: vekcertprov -install | -delete\n") << shown;
        EXPECT_EQ(ReadFile(Bundle()), "an earlier bundle") << shown;
        EXPECT_FALSE(FileExists(Ini())) << shown;
    }
}

// Nothing reached a controller: "-install" puts the earlier bundle back,
// "-delete" deleted it first as asked, and neither leaves the run's bundle.
TEST_F(DriverTest, UnreachableControllerLeavesTheEarlierBundleOrNone) {
    for (const std::string mode : {"-install", "-delete"}) {
        WriteFile(Bundle(), "an earlier bundle");
        const ProcessResult result = Run({mode});
        EXPECT_EQ(result.exit_status, 255) << mode;
        EXPECT_EQ(result.standard_output, "") << mode;
        if (mode == "-install") {
            EXPECT_EQ(ReadFile(Bundle()), "an earlier bundle") << mode;
        } else {
            EXPECT_FALSE(FileExists(Bundle())) << mode;
        }
        EXPECT_FALSE(FileExists(Ini())) << mode;
    }
}

TEST_F(DriverTest, UnreachableControllerWithoutAnEarlierBundleLeavesNone) {
    for (const std::string mode : {"-install", "-delete"}) {
        EXPECT_EQ(Run({mode}).exit_status, 255) << mode;
        EXPECT_FALSE(FileExists(Bundle())) << mode;
    }
}

TEST_F(DriverTest, MissingBundleDirectoryFailsWithTheWritersMessage) {
    ASSERT_EQ(rmdir((scratch_ / "etc").c_str()), 0);
    const ProcessResult result = Run({"-delete"});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.standard_output, "Failed to Open: 2 No such file or directory\n");
    EXPECT_FALSE(FileExists(Ini()));
}

}  // namespace
}  // namespace vek::test
