// The library in processes of their own (krvekkcs_send): settings that are
// read when the session opens, and the session's end at exit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "controller_helpers.h"
#include "simulator/testing/simulated_controller.h"
#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"

#ifndef KRVEKKCS_SEND_PATH
#error "KRVEKKCS_SEND_PATH must name the krvekkcs_send test program"
#endif

namespace krvekkcs::test {
namespace {

using vek::test::ProcessOptions;
using vek::test::ProcessResult;
using vek::test::RunProcess;
using vek::test::ScratchDirectory;
using vek::test::SimulatedController;

// These must match the names that settings_file.cpp accepts. A setting missing here could reach
// the child from the developer's shell and change the outcome.
const std::vector<std::string> kSettingNames = {
    "KRVEKKCS_INTERFACE",         "KRVEKKCS_LAN_HOST",         "KRVEKKCS_LAN_USER",
    "KRVEKKCS_LAN_PASSWORD_FILE", "KRVEKKCS_LAN_CIPHER_SUITE", "KRVEKKCS_LAN_SESSION_TIMEOUT_MS",
};

// 18 is the network function 0x06 shifted left by two, and 01 is the command.
const std::vector<std::string> kGetDeviceId = {"40", "18", "01"};

// krvekkcs_send with exactly `settings` (none inherited from the test's environment).
// It runs in `working_directory` when given (where the tests' copy of the
// library looks for etc/opt/quibro/krvekkcs.conf).
ProcessResult Send(const std::map<std::string, std::string>& settings,
                   const std::vector<std::string>& arguments, int timeout_seconds = 60,
                   const std::string& working_directory = {}) {
    ProcessOptions options;
    options.unset_environment = kSettingNames;
    options.environment = settings;
    options.timeout_seconds = timeout_seconds;
    options.working_directory = working_directory;
    std::vector<std::string> argv = {KRVEKKCS_SEND_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(argv, options);
}

// rfind with position 0 is a prefix test, and the trailing blank keeps a longer number from
// matching.
bool Completed(const ProcessResult& result) {
    return result.standard_output.rfind("status 1 ", 0) == 0;
}

// The exit status is checked as well, so a helper that crashed or could not start does not pass
// for one that reported a failed command.
bool NotCompleted(const ProcessResult& result) {
    return result.exit_status == 0 && result.standard_output.rfind("status 0 ", 0) == 0;
}

class LanProcess : public ::testing::Test {
  protected:
    // Declared before the controller, which is built from its path; destruction runs in reverse,
    // so the directory outlasts the controller.
    ScratchDirectory directory;
    SimulatedController controller{directory.path()};
};

TEST_F(LanProcess, ClosesItsSessionAtExitAndPrintsNoPassword) {
    const ProcessResult sent = Send(controller.LibraryEnvironment(), kGetDeviceId);
    ASSERT_TRUE(Completed(sent)) << sent.standard_output << sent.standard_error;

    const std::string password = vek::test::ReadFile(controller.password_file().string());
    // An empty search text is found at position 0 of any output, so without a password the checks
    // below would mean nothing.
    ASSERT_FALSE(password.empty());
    // The line ending is left out of the search, otherwise a password printed in the middle of a
    // line would be missed.
    const std::string first_line = password.substr(0, password.find('\n'));
    EXPECT_EQ(sent.standard_output.find(first_line), std::string::npos);
    EXPECT_EQ(sent.standard_error.find(first_line), std::string::npos);

    // ipmitool's own session is then the only one the controller has.
    const ProcessResult info = Ipmitool(controller, {"0x06", "0x3d", "0x00"});
    ASSERT_EQ(info.exit_status, 0) << info.standard_error;
    const std::vector<uint8_t> bytes = HexBytes(info.standard_output);
    ASSERT_GE(bytes.size(), 3u);
    // The low six bits of the third byte count the active sessions. A session left open by
    // krvekkcs_send would raise the count to 2.
    EXPECT_EQ(bytes[2] & 0x3F, 1) << "active sessions: " << info.standard_output;
}

TEST_F(LanProcess, NoSessionMeansNoExchange) {
    const std::string wrong_password = directory / "wrong-password";
    vek::test::WriteFile(wrong_password, "not-the-password\n");
    ::chmod(wrong_password.c_str(), 0600);
    // 21 characters are one more than the 20 that IPMI 2.0 allows.
    const std::string long_password = directory / "long-password";
    vek::test::WriteFile(long_password, std::string(21, 'p') + "\n");

    struct Case {
        std::string name;
        std::map<std::string, std::string> changes;
    };
    // Each case changes one setting of an environment that otherwise works. "3x" must be refused
    // as a whole: a parser that stopped at the x would get 3, the default suite, and the command
    // could complete. "lanplus" is ipmitool's name for this kind of interface, not one accepted
    // here.
    const std::vector<Case> cases = {
        {"wrong password", {{"KRVEKKCS_LAN_PASSWORD_FILE", wrong_password}}},
        {"password longer than IPMI allows", {{"KRVEKKCS_LAN_PASSWORD_FILE", long_password}}},
        {"missing password file", {{"KRVEKKCS_LAN_PASSWORD_FILE", directory / "missing"}}},
        {"unknown user", {{"KRVEKKCS_LAN_USER", "nobody"}}},
        {"cipher suite libfreeipmi does not offer", {{"KRVEKKCS_LAN_CIPHER_SUITE", "5"}}},
        {"malformed cipher suite", {{"KRVEKKCS_LAN_CIPHER_SUITE", "3x"}}},
        {"unknown interface", {{"KRVEKKCS_INTERFACE", "lanplus"}}},
    };
    for (const Case& c : cases) {
        auto settings = controller.LibraryEnvironment();
        // Assignment replaces the controller's working value, or adds the setting where it had
        // none.
        for (const auto& [name, value] : c.changes) settings[name] = value;
        const ProcessResult sent = Send(settings, {"--retries", "3", "40", "18", "01"});
        EXPECT_TRUE(NotCompleted(sent))
            << c.name << ": " << sent.standard_output << sent.standard_error;
    }
}

// The settings file as a server keeps it, beneath the environment: the file
// alone reaches the controller, and a variable set in the environment wins.
TEST_F(LanProcess, SettingsFileBeneathTheEnvironment) {
    const std::string server = directory / "server";
    vek::test::MakeDirectories(server + "/etc/opt/quibro");
    std::string file = "# kept by the fleet role\n";
    for (const auto& [name, value] : controller.LibraryEnvironment())
        file += name + "=" + value + "\n";
    const std::string settings_file = server + "/etc/opt/quibro/krvekkcs.conf";
    // The mode is then set explicitly because ReadSettingsFile refuses a file writable by group or
    // others, which a umask such as 0002 could leave behind.
    vek::test::WriteFile(settings_file, file);
    ::chmod(settings_file.c_str(), 0644);

    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        bool completes;
    };
    // The first case shows that the file's values work, so the failure in the third can only come
    // from the environment's user taking their place. The second relies on EnvironmentOverFile
    // treating an empty variable like an unset one.
    const std::vector<Case> cases = {
        {"the file alone", {}, true},
        {"an empty variable leaves the file's value", {{"KRVEKKCS_LAN_USER", ""}}, true},
        {"the environment's user wins", {{"KRVEKKCS_LAN_USER", "nobody"}}, false},
    };
    for (const Case& c : cases) {
        // The server directory becomes the working directory, since the tests' library looks for
        // its file by a relative path.
        const ProcessResult sent =
            Send(c.environment, {"--retries", "2", "40", "18", "01"}, 60, server);
        EXPECT_EQ(Completed(sent), c.completes)
            << c.name << ": " << sent.standard_output << sent.standard_error;
    }
}

TEST_F(LanProcess, AStoppedControllerGivesZeroWithinTheRetries) {
    auto settings = controller.LibraryEnvironment();
    // Two retries mean up to three sends. If each waited the default 20000 ms, they would use up
    // the 60 s that Send allows; at 300 ms they need about 0.9 s.
    settings["KRVEKKCS_LAN_SESSION_TIMEOUT_MS"] = "300";
    controller.Stop();
    const ProcessResult sent = Send(settings, {"--retries", "2", "40", "18", "01"});
    EXPECT_TRUE(NotCompleted(sent)) << sent.standard_output << sent.standard_error;
}

// Where the host has an IPMI device node, the in-band cases below would reach it.
bool HostHasInBandInterface() {
    // Only the existence of a node is tested, not whether it can be opened, so a host whose node
    // is barred to this user is skipped too.
    struct stat device;
    for (const char* node : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"})
        if (::stat(node, &device) == 0) return true;
    return false;
}

TEST(InBand, WithoutAnInterfaceAnswersZeroAtOnce) {
    // On such a host the command could reach a real controller and complete, which would fail the
    // test for no fault of the library.
    if (HostHasInBandInterface()) GTEST_SKIP() << "this host has an in-band IPMI interface";
    for (const char* interface_name : {"", "inband", "openipmi"}) {
        std::map<std::string, std::string> settings;
        // The empty name leaves the variable unset, which covers the default: Settings starts out
        // as InBand.
        if (*interface_name != '\0') settings["KRVEKKCS_INTERFACE"] = interface_name;
        // Sent again 180 times, 100 ms apart, it would take 18 s: the
        // missing interface must not count as a time-out.
        const ProcessResult sent = Send(settings, {"--retries", "180", "40", "18", "01"}, 10);
        // Send was given 10 s, less than the 18 s of a full retry run, so repeated sending would
        // hit that limit instead of ending normally with status 0.
        EXPECT_TRUE(NotCompleted(sent))
            << interface_name << ": " << sent.standard_output << sent.standard_error;
    }
}

}  // namespace
}  // namespace krvekkcs::test
