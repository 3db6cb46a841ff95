// Shared pieces of the fault tests: a scratch agent with a bundle directory
// and an INI directory, the simulated controller, runs of the tool (waited
// for or started in the background) and the classification of what the
// bundle path holds.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/run_record.h"
#include "simulator/testing/simulated_controller.h"
#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"

namespace vek::test {

constexpr const char* kIniWithFlag = "[Tavik TLS Capability]\nTLSCapable=TRUE\n";
constexpr const char* kIniWithoutFlag = "[Tavik TLS Capability]\nTLSCapable=FALSE\n";

// A run of the tool started in the background, its standard error appended
// to `standard_error_path`.
class BackgroundRun {
  public:
    BackgroundRun(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& environment,
                  const std::string& working_directory, const std::string& standard_error_path);
    ~BackgroundRun();  // kills and reaps a run still going
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signal_number) const;
    // Exit status, or -1 after a signal, or -2 when it did not end within the limit
    // (it is then killed).
    int Wait(int limit_seconds);

  private:
    pid_t pid_ = -1;
};

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override;

    std::map<std::string, std::string> Environment(
        const std::map<std::string, std::string>& extra = {}) const;
    ProcessResult Run(const std::string& mode, const std::map<std::string, std::string>& extra = {},
                      const std::string& tool = VEK_TEST_TOOL) const;
    ProcessResult RunCommand(std::vector<std::string> argv,
                             const std::map<std::string, std::string>& extra = {}) const;
    // A run in the background, with the debug setting on: its log lines go to
    // standard error too, where WaitForRunLine finds them.
    std::unique_ptr<BackgroundRun> Start(const std::string& mode,
                                         const std::map<std::string, std::string>& extra = {},
                                         const std::string& tool = VEK_TEST_TOOL) const;
    // Waits until a background run has written a line holding `fragment`;
    // false when `limit` passed first.
    bool WaitForRunLine(const std::string& fragment, std::chrono::milliseconds limit) const;
    // What the background runs have written to standard error so far.
    std::string RunLines() const;
    // The run record the last run wrote, or nothing.
    std::optional<vek::record::RunRecord> LastRecord() const;

    // A healthy run: the controller then holds the bundle's certificate.
    void Provision();

    std::string Bundle() const { return scratch_ / "etc/rceclient.p12"; }
    std::string BundleDirectory() const { return scratch_ / "etc"; }
    std::string LockPath() const { return scratch_ / "etc/.rceclient.p12.lock"; }
    std::string Ini() const { return scratch_ / "agent/ini/krvekdy32.ini"; }

    // The certificate (PEM) of the bundle at `path`, or nothing when the file
    // is missing or is not a complete bundle with the test password.
    static std::optional<std::string> BundleCertificate(const std::string& path);
    // Names in the bundle's directory that a run leaves only while it runs:
    // temporary files and the kept previous bundle (not the lock file).
    std::vector<std::string> RunLeftovers() const;
    // Names in the INI's directory other than the INI file.
    std::vector<std::string> IniLeftovers() const;

    ScratchDirectory scratch_;
    SimulatedController controller_{scratch_.path()};
};

}  // namespace vek::test
