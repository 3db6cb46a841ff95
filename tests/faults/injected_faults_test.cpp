// SIGKILL and errors injected by strace at the system calls of the write
// paths, at points spread over a whole run: the bundle path holds the old
// bundle, the new one or none, never a broken one; the INI holds its old or
// its new text; a run that ends 0 leaves the controller holding the bundle's
// certificate; the next run settles the rest, so that bundle and controller
// agree; and it leaves no file of a run behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "faults/fault_fixture.h"

namespace vek::test {
namespace {

struct InjectionCase {
    const char* name;
    const char* system_calls;  // a strace syscall set
    const char* action;        // what strace does at the chosen call
};

void PrintTo(const InjectionCase& c, std::ostream* os) {
    *os << c.name;
}

// Points spread over a run, the first and the last call among them.
constexpr int kPointsPerCase = 6;

class InjectedFaultTest : public FaultTest, public ::testing::WithParamInterface<InjectionCase> {
  protected:
    // LeakSanitizer cannot stop a traced process to look for leaks.
    static std::map<std::string, std::string> TracedEnvironment() {
        const char* asan_options = std::getenv("ASAN_OPTIONS");
        std::string options = asan_options != nullptr ? asan_options : "";
        return {{"ASAN_OPTIONS", options + (options.empty() ? "" : ":") + "detect_leaks=0"}};
    }

    std::string InjectedTrace() const { return scratch_ / "injected.trace"; }

    std::vector<std::string> Traced(const std::string& inject) const {
        std::vector<std::string> command = {VEK_STRACE,
                                            "-f",
                                            "-qq",
                                            "-o",
                                            InjectedTrace(),
                                            "-e",
                                            "decode-fds=path",
                                            "-e",
                                            std::string("trace=") + GetParam().system_calls};
        if (!inject.empty()) command.insert(command.end(), {"-e", inject});
        command.insert(command.end(), {VEK_TEST_TOOL, "-install"});
        return command;
    }

    // True when the injected run's fault hit the removal of the kept state
    // (an unlink of the kept copy or of the no-previous marker): the call
    // strace marks as injected, or for a kill the last one traced.
    bool InjectedAtKeptStateRemoval() const {
        std::ifstream lines(InjectedTrace());
        std::string hit;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("(INJECTED)") != std::string::npos) {
                hit = line;
                break;
            }
            if (line.find("+++") == std::string::npos && line.find("---") == std::string::npos)
                hit = line;
        }
        return hit.find("unlink") != std::string::npos &&
               (hit.find(".rceclient.p12.previous\"") != std::string::npos ||
                hit.find(".rceclient.p12.no-previous\"") != std::string::npos);
    }

    // How often the run makes the case's calls, counted in a traced healthy run
    // that starts from the state every injected run starts from. The calls
    // must all be the tool's own: a call on a pipe is a sanitizer runtime's
    // memory probe, whose number varies from run to run, so that a point
    // counted here would hit another call in the injected run.
    int CountCalls() const {
        WriteFile(Ini(), kIniWithoutFlag);
        const std::string trace = scratch_ / "count.trace";
        std::vector<std::string> command = {VEK_STRACE,
                                            "-f",
                                            "-qq",
                                            "-o",
                                            trace,
                                            "-e",
                                            "decode-fds=path",
                                            "-e",
                                            std::string("trace=") + GetParam().system_calls,
                                            VEK_TEST_TOOL,
                                            "-install"};
        EXPECT_EQ(RunCommand(command, TracedEnvironment()).exit_status, 0) << controller_.Log();
        std::ifstream lines(trace);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            // "resumed" halves belong to a call already counted.
            if (line.find("resumed>") == std::string::npos &&
                line.find("+++") == std::string::npos && line.find("---") == std::string::npos) {
                ++count;
                EXPECT_EQ(line.find("<pipe:["), std::string::npos)
                    << "not the tool's call: " << line;
            }
        }
        return count;
    }
};

TEST_P(InjectedFaultTest, LeavesOldOrNewBundleAndIniNeverABrokenOne) {
    Provision();
    const int calls = CountCalls();
    ASSERT_GT(calls, 0);
    std::set<int> points;
    for (int i = 0; i < kPointsPerCase; ++i)
        points.insert(1 + (calls - 1) * i / (kPointsPerCase - 1));

    for (const int point : points) {
        SCOPED_TRACE("call " + std::to_string(point) + " of " + std::to_string(calls));
        const std::string old_bundle = ReadFile(Bundle());
        const std::optional<std::string> old_certificate = BundleCertificate(Bundle());
        ASSERT_TRUE(old_certificate.has_value());
        WriteFile(Ini(), kIniWithoutFlag);

        const std::string inject = std::string("inject=") + GetParam().system_calls + ":" +
                                   GetParam().action + ":when=" + std::to_string(point);
        const ProcessResult result = RunCommand(Traced(inject), TracedEnvironment());

        const std::optional<std::string> certificate = BundleCertificate(Bundle());
        if (FileExists(Bundle())) {
            EXPECT_TRUE(certificate.has_value()) << "the bundle path holds a broken bundle";
        }
        const std::string ini = FileExists(Ini()) ? ReadFile(Ini()) : "";
        EXPECT_TRUE(ini == kIniWithoutFlag || ini == kIniWithFlag) << ini;
        // (A failed INI write after the upload still ends 0.)
        if (result.exit_status == 0) {
            EXPECT_EQ(controller_.StoredCertificate(), certificate)
                << result.standard_error << controller_.Log() << ReadFile(InjectedTrace());
        }
        if (result.exit_status == 255 && certificate && *certificate != *old_certificate) {
            ADD_FAILURE() << "a failed run left a bundle that is neither the old one nor gone";
        }
        // The next run settles what the fault left (here one that then fails
        // before it sends anything): bundle and controller agree, except
        // after a fault at the one step between the controller's last answer
        // and the removal of the kept state (the documented window).
        EXPECT_EQ(Run("-install", {{"KRVEKKCS_INTERFACE", "inband"}}).exit_status, 255);
        if (controller_.StoredCertificate() != BundleCertificate(Bundle())) {
            EXPECT_TRUE(InjectedAtKeptStateRemoval())
                << "bundle and controller disagree after the next run\n"
                << ReadFile(InjectedTrace());
        }
        // Whatever the fault left, a healthy run settles it and provisions.
        ASSERT_EQ(Run("-install").exit_status, 0) << controller_.Log();
        EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});
        EXPECT_EQ(IniLeftovers(), std::vector<std::string>{});
        EXPECT_EQ(controller_.StoredCertificate(), BundleCertificate(Bundle()));
    }
}

// libfreeipmi starts libgcrypt for the LAN session, and libgcrypt aborts the
// process when its read of /proc/sys/crypto/fips_enabled fails (here every
// such read fails with ENOSPC): the run still ends 255 with its closing line,
// the bundle path as it was, and the next run provisions.
TEST_F(FaultTest, FailedCryptoStartReadEndsTheRunWithItsClosingLine) {
    Provision();
    const std::optional<std::string> before = BundleCertificate(Bundle());
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    const std::string options = asan_options != nullptr ? asan_options : "";
    const ProcessResult result =
        RunCommand({VEK_STRACE, "-f", "-qq", "-o", scratch_ / "crypto.trace", "-P",
                    "/proc/sys/crypto/fips_enabled", "-e", "trace=openat", "-e",
                    "inject=openat:error=ENOSPC", VEK_TEST_TOOL, "-install"},
                   {{"VEKCERTPROV_DEBUG", "1"},
                    {"ASAN_OPTIONS", options + (options.empty() ? "" : ":") + "detect_leaks=0"}});
    EXPECT_EQ(result.exit_status, 255) << result.standard_error;
    EXPECT_NE(result.standard_error.find("libgcrypt cannot start"), std::string::npos)
        << result.standard_error;
    EXPECT_NE(result.standard_error.find("run failed at"), std::string::npos)
        << result.standard_error;
    EXPECT_EQ(BundleCertificate(Bundle()), before);
    ASSERT_EQ(Run("-install").exit_status, 0) << controller_.Log();
    EXPECT_EQ(controller_.StoredCertificate(), BundleCertificate(Bundle()));
}

INSTANTIATE_TEST_SUITE_P(
    WritePaths, InjectedFaultTest,
    ::testing::Values(
        InjectionCase{"KillAtOpen", "openat", "signal=KILL"},
        InjectionCase{"KillAtWrite", "write,pwrite64", "signal=KILL"},
        InjectionCase{"KillAtFsync", "fsync,fdatasync,sync_file_range", "signal=KILL"},
        InjectionCase{"KillAtRename", "rename,renameat,renameat2", "signal=KILL"},
        InjectionCase{"KillAtLinkOrUnlink", "link,linkat,unlink,unlinkat", "signal=KILL"},
        InjectionCase{"FailOpen", "openat", "error=EACCES"},
        InjectionCase{"FailWrite", "write,pwrite64", "error=ENOSPC"},
        InjectionCase{"FailFsync", "fsync,fdatasync,sync_file_range", "error=EIO"},
        InjectionCase{"FailRename", "rename,renameat,renameat2", "error=EIO"},
        InjectionCase{"FailLinkOrUnlink", "link,linkat,unlink,unlinkat", "error=EIO"}),
    [](const ::testing::TestParamInfo<InjectionCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace vek::test
