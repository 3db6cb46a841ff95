// The failures and interruptions of whole runs that once cost the agent its
// credential, each as a named case against the simulated controller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "faults/fault_fixture.h"
#include "record/run_record.h"
#include "testkit/child_process.h"

namespace vek::test {
namespace {

using Clock = std::chrono::steady_clock;
using vek::record::FailureClass;
using ExtraEnvironment = std::map<std::string, std::string>;

long SecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Holds the run lock as another run would.
class HeldRunLock {
  public:
    explicit HeldRunLock(const std::string& path)
        : descriptor_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(descriptor_, 0);
        EXPECT_EQ(flock(descriptor_, LOCK_EX), 0);
    }
    ~HeldRunLock() { Release(); }
    void Release() {
        if (descriptor_ >= 0) close(descriptor_);
        descriptor_ = -1;
    }

  private:
    int descriptor_;
};

struct EarlyFailure {
    const char* name;
    FailureClass failure_class;  // in the run record
    // Sets the fault up and returns the run's extra environment.
    std::function<ExtraEnvironment(FaultTest&, SimulatedController&, const std::string&)> arrange;
    std::vector<std::string> wrapper;  // a command the tool runs under, if any
    long max_seconds = 30;
};

void PrintTo(const EarlyFailure& c, std::ostream* os) {
    *os << c.name;
}

class EarlyFailureTest : public FaultTest, public ::testing::WithParamInterface<EarlyFailure> {};

// A failure before the controller accepted anything of the run leaves the
// earlier bundle, byte for byte, and the controller still holds its
// certificate; the INI keeps its flag. The record's class says what to do:
// a controller that does not answer (silent, hung or stopped) is worth
// another run, settings the controller refused are not.
TEST_P(EarlyFailureTest, PutsThePreviousBundleBack) {
    Provision();
    const std::string previous = ReadFile(Bundle());
    const std::string held = controller_.StoredCertificate().value_or("");
    const ExtraEnvironment extra = GetParam().arrange(*this, controller_, scratch_.path());
    std::vector<std::string> command = GetParam().wrapper;
    command.insert(command.end(), {VEK_TEST_TOOL, "-install"});

    const auto start = Clock::now();
    const ProcessResult result = RunCommand(command, extra);
    EXPECT_EQ(result.exit_status, 255) << controller_.Log();
    EXPECT_LE(SecondsSince(start), GetParam().max_seconds);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(ReadFile(Bundle()), previous);
    EXPECT_EQ(controller_.StoredCertificate().value_or(""), held);
    EXPECT_EQ(ReadFile(Ini()), kIniWithFlag);
    EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});
    const std::optional<vek::record::RunRecord> record = LastRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->failure_class, GetParam().failure_class)
        << vek::record::SerializeRecord(*record);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EarlyFailureTest,
    ::testing::Values(
        EarlyFailure{"NoIpmiDevice",
                     FailureClass::kFixSettings,
                     [](FaultTest&, SimulatedController&, const std::string&) {
                         return ExtraEnvironment{{"KRVEKKCS_INTERFACE", "inband"}};
                     },
                     {}},
        EarlyFailure{"WrongLanPassword",
                     FailureClass::kFixSettings,
                     [](FaultTest&, SimulatedController&, const std::string& scratch) {
                         WriteFile(scratch + "/wrong-password", "not-the-password\n");
                         return ExtraEnvironment{
                             {"KRVEKKCS_LAN_PASSWORD_FILE", scratch + "/wrong-password"}};
                     },
                     {}},
        EarlyFailure{"WrongLanUser",
                     FailureClass::kFixSettings,
                     [](FaultTest&, SimulatedController&, const std::string&) {
                         return ExtraEnvironment{{"KRVEKKCS_LAN_USER", "nobody"}};
                     },
                     {}},
        EarlyFailure{"FirstChunkRefused",
                     FailureClass::kControllerRefused,
                     [](FaultTest&, SimulatedController& controller, const std::string&) {
                         ControllerFaults faults;
                         faults.upload_refuse_offset = 0;
                         faults.upload_refuse_code = 0xD4;
                         controller.WriteFaults(faults);
                         return ExtraEnvironment{};
                     },
                     {}},
        // Sessions open, the certificate command is never answered.
        EarlyFailure{"ControllerAnswersNothing",
                     FailureClass::kRetryLater,
                     [](FaultTest&, SimulatedController& controller, const std::string&) {
                         ControllerFaults faults;
                         faults.answer_nothing = true;
                         controller.WriteFaults(faults);
                         return ExtraEnvironment{};
                     },
                     {},
                     // The library keeps retrying a controller that answered
                     // the session but not the command for about a minute.
                     90},
        // Nothing answers on the controller's port.
        EarlyFailure{"ControllerStopped",
                     FailureClass::kRetryLater,
                     [](FaultTest&, SimulatedController& controller, const std::string&) {
                         controller.Stop();
                         return ExtraEnvironment{};
                     },
                     {}},
        // 2 kB is less than a bundle (about 2.6 kB) and more than the run
        // record: the bundle write fails (EFBIG) instead of SIGXFSZ killing
        // the tool, and the record of the failure is written.
        EarlyFailure{
            "FileSizeLimitFailsTheBundleWrite",
            FailureClass::kFixHost,
            [](FaultTest&, SimulatedController&, const std::string&) { return ExtraEnvironment{}; },
            {VEK_PRLIMIT, "--fsize=2048"}}),
    [](const ::testing::TestParamInfo<EarlyFailure>& info) {
        return std::string(info.param.name);
    });

// "-delete" deletes first, as asked: after an early failure there is no bundle.
TEST_F(FaultTest, DeleteModeFailureLeavesNoBundle) {
    Provision();
    const ProcessResult result = Run("-delete", {{"KRVEKKCS_INTERFACE", "inband"}});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_FALSE(FileExists(Bundle()));
    EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});
}

TEST_F(FaultTest, EarlyFailureWithoutAnEarlierBundleLeavesNone) {
    const ProcessResult result = Run("-install", {{"KRVEKKCS_INTERFACE", "inband"}});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_FALSE(FileExists(Bundle()));
    EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});
}

// What a killed run leaves: its kept previous bundle goes back to the bundle
// path and its temporary files go; names of other patterns stay.
TEST_F(FaultTest, NextRunSettlesWhatAKilledRunLeft) {
    Provision();
    const std::string previous = ReadFile(Bundle());
    ASSERT_EQ(rename(Bundle().c_str(), (BundleDirectory() + "/.rceclient.p12.previous").c_str()),
              0);
    WriteFile(Bundle(), "a bundle the controller never accepted");
    WriteFile(BundleDirectory() + "/.rceclient.p12.Ab12Cd", "half a bundle");
    WriteFile(BundleDirectory() + "/.rceclient.p12.keep-me", "not the tool's");
    WriteFile(BundleDirectory() + "/rceclient.p12.Ab12Cd", "not the tool's either");

    EXPECT_EQ(Run("-install", {{"KRVEKKCS_INTERFACE", "inband"}}).exit_status, 255);
    EXPECT_EQ(ReadFile(Bundle()), previous);
    EXPECT_EQ(RunLeftovers(),
              (std::vector<std::string>{".rceclient.p12.keep-me", "rceclient.p12.Ab12Cd"}));
}

// The INI writer's temporary file that a killed run left goes with the next
// run; look-alikes of other patterns stay.
TEST_F(FaultTest, NextRunRemovesTheIniWritersLeftoverTemporaryFile) {
    const std::string ini_directory = scratch_ / "agent/ini";
    const std::vector<std::string> look_alikes = {".krvekdy32.ini.Ab12C", ".krvekdy32.ini.Ab12Cde",
                                                  ".krvekdy32.ini.Ab-2Cd", "krvekdy32.ini.Ab12Cd",
                                                  ".other.ini.Ab12Cd"};
    WriteFile(ini_directory + "/.krvekdy32.ini.Ab12Cd", "[Tavik TLS Capability]\nTLS");
    for (const std::string& name : look_alikes) WriteFile(ini_directory + "/" + name, "kept");

    EXPECT_EQ(Run("-install", {{"KRVEKKCS_INTERFACE", "inband"}}).exit_status, 255);
    std::vector<std::string> expected = look_alikes;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(IniLeftovers(), expected);
}

// Without the bundle's directory there is no run lock, and the INI's
// directory is left as it is.
TEST_F(FaultTest, MissingBundleDirectoryLeavesTheIniDirectoryAlone) {
    ASSERT_EQ(rmdir(BundleDirectory().c_str()), 0);
    WriteFile(scratch_ / "agent/ini/.krvekdy32.ini.Ab12Cd", "left by a killed run");
    EXPECT_EQ(Run("-install").exit_status, 255);
    EXPECT_EQ(IniLeftovers(), std::vector<std::string>{".krvekdy32.ini.Ab12Cd"});
}

// Runs at once take turns: every one ends 0 and the controller holds the
// certificate of the bundle on disk. Without the lock, overlapping runs now
// and then ended 0 while another run removed the bundle.
TEST_F(FaultTest, ConcurrentRunsLeaveTheControllerHoldingTheBundlesCertificate) {
    constexpr int kTrials = 30;
    for (int trial = 0; trial < kTrials; ++trial) {
        const int run_count = trial % 2 == 0 ? 2 : 5;
        std::vector<std::unique_ptr<BackgroundRun>> runs;
        for (int i = 0; i < run_count; ++i)
            runs.push_back(Start(i % 2 == 0 ? "-install" : "-delete"));
        for (auto& run : runs) EXPECT_EQ(run->Wait(120), 0) << "trial " << trial;
        ASSERT_TRUE(controller_.StoredCertificate().has_value()) << "trial " << trial;
        EXPECT_EQ(controller_.StoredCertificate(), BundleCertificate(Bundle()))
            << "trial " << trial;
        EXPECT_EQ(ReadFile(Ini()), kIniWithFlag) << "trial " << trial;
        EXPECT_EQ(RunLeftovers(), std::vector<std::string>{}) << "trial " << trial;
    }
}

TEST_F(FaultTest, RunThatCannotGetTheLockEndsTouchingNothing) {
    Provision();
    const std::string previous = ReadFile(Bundle());
    const std::string held = controller_.StoredCertificate().value_or("");
    WriteFile(Ini(), kIniWithoutFlag);
    HeldRunLock lock(LockPath());
    const auto start = Clock::now();
    EXPECT_EQ(Run("-install", {}, VEK_SHORT_LOCK_TOOL).exit_status, 255);
    EXPECT_LE(SecondsSince(start), 10);
    EXPECT_EQ(ReadFile(Bundle()), previous);
    EXPECT_EQ(controller_.StoredCertificate().value_or(""), held);
    EXPECT_EQ(ReadFile(Ini()), kIniWithoutFlag);
}

// The run's own line says that it waits; until the lock is let go it sends nothing.
constexpr const char* kWaitingForTheLock = "waiting up to 120 s for the run lock ";
constexpr std::chrono::seconds kRunLineLimit{30};

TEST_F(FaultTest, RunWaitsForTheLockThenProvisions) {
    HeldRunLock lock(LockPath());
    auto run = Start("-install");
    ASSERT_TRUE(WaitForRunLine(kWaitingForTheLock, kRunLineLimit));
    EXPECT_FALSE(controller_.StoredCertificate().has_value());
    EXPECT_TRUE(controller_.UploadChunksSeen().empty());
    lock.Release();
    EXPECT_EQ(run->Wait(60), 0);
    EXPECT_EQ(controller_.StoredCertificate(), BundleCertificate(Bundle()));
}

// A run that waits names the run that holds the lock, by its process ID.
// The holder's PID replaces a longer one that an earlier run left, whole.
TEST_F(FaultTest, WaitingRunNamesTheRunThatHoldsTheLock) {
    WriteFile(LockPath(), "4194304123\nleft by an earlier run\n");
    ControllerFaults slow;
    slow.delay_ms = 100;  // the holder's upload takes seconds
    controller_.WriteFaults(slow);
    auto holder = Start("-install");
    // The probe comes after the lock.
    ASSERT_TRUE(WaitForRunLine("probe: ", kRunLineLimit)) << RunLines();
    EXPECT_EQ(ReadFile(LockPath()), std::to_string(holder->pid()) + "\n");
    auto waiting = Start("-install");
    ASSERT_TRUE(WaitForRunLine(kWaitingForTheLock, kRunLineLimit)) << RunLines();
    EXPECT_NE(RunLines().find("held by PID " + std::to_string(holder->pid()) + "\n"),
              std::string::npos)
        << RunLines();
    controller_.WriteFaults(ControllerFaults{});
    EXPECT_EQ(holder->Wait(120), 0);
    EXPECT_EQ(waiting->Wait(120), 0);
}

TEST_F(FaultTest, MissingBundleDirectoryRunsWithoutTheLock) {
    ASSERT_EQ(rmdir(BundleDirectory().c_str()), 0);
    const ProcessResult result = Run("-install");
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.standard_output, "Failed to Open: 2 No such file or directory\n");
    EXPECT_FALSE(FileExists(Ini()));
}

class SignalTest : public FaultTest, public ::testing::WithParamInterface<int> {};

// A signal while the run waits for the lock ends it with nothing touched.
TEST_P(SignalTest, WhileWaitingForTheLockEndsTheRunTouchingNothing) {
    WriteFile(Bundle(), "an earlier bundle");
    HeldRunLock lock(LockPath());
    auto run = Start("-install");
    ASSERT_TRUE(WaitForRunLine(kWaitingForTheLock, kRunLineLimit));
    run->Signal(GetParam());
    EXPECT_EQ(run->Wait(10), 255);
    EXPECT_EQ(ReadFile(Bundle()), "an earlier bundle");
    EXPECT_FALSE(FileExists(Ini()));
    // No record: the run stopped before it took the lock. Its closing line says why.
    EXPECT_NE(RunLines().find("run failed at signal: SIG" + std::string(sigabbrev_np(GetParam())) +
                              " received while waiting for the lock"),
              std::string::npos)
        << RunLines();
}

// A signal during the upload (a slow controller keeps it going for seconds)
// ends the run with the clean-up of a failed upload: the controller keeps its
// certificate, and the earlier bundle is back; never the run's unsent bundle.
TEST_P(SignalTest, DuringTheUploadEndsTheRunWithTheCleanUp) {
    Provision();
    const std::string previous = ReadFile(Bundle());
    const std::string held = controller_.StoredCertificate().value_or("");
    ControllerFaults faults;
    faults.delay_ms = 100;  // about 45 chunks: 4.5 s of upload
    controller_.WriteFaults(faults);
    const std::size_t before = controller_.UploadChunksSeen().size();
    auto run = Start("-install");
    // The probe and five chunks of the certificate: the upload is under way.
    ASSERT_TRUE(controller_.WaitForUploadChunks(before + 6, kRunLineLimit)) << controller_.Log();
    run->Signal(GetParam());
    EXPECT_EQ(run->Wait(10), 255);
    // Said during the upload: a signal that came before it would not do.
    EXPECT_NE(RunLines().find("run failed at signal: SIG" + std::string(sigabbrev_np(GetParam())) +
                              " received during the upload at offset "),
              std::string::npos)
        << RunLines();
    EXPECT_EQ(controller_.StoredCertificate().value_or(""), held);
    EXPECT_EQ(FileExists(Bundle()) ? ReadFile(Bundle()) : "", previous);
    EXPECT_EQ(ReadFile(Ini()), kIniWithFlag);
    EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// Whether a process that keeps CAP_SYS_PTRACE permitted but not effective may
// attach to `pid`. The credentials and capability sets then pass, and the
// kernel refuses (EPERM) exactly when the target made itself non-dumpable;
// a plain root tracer would always get through. "attached", or why not.
std::string AttachWithoutPtraceCapability(pid_t pid) {
    return RunInChild({}, [pid]() -> std::string {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, capabilities) != 0) return "capget failed";
        capabilities[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
        if (syscall(SYS_capset, &header, capabilities) != 0) return "capset failed";
        // The tracer's exit detaches it again.
        if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) return "attached";
        return std::string("refused: ") + strerrorname_np(errno);
    });
}

// A core of the tool, or a debugger attached to it, would see the private key
// and the LAN password in clear.
TEST_F(FaultTest, CoreDumpsAreOffForTheWholeRun) {
    HeldRunLock lock(LockPath());
    auto run = Start("-install");
    // Core dumps go off first thing; by the lock's wait the run is well past it.
    ASSERT_TRUE(WaitForRunLine(kWaitingForTheLock, kRunLineLimit));
    std::string core_limit;
    std::istringstream limits(ReadFile("/proc/" + std::to_string(run->pid()) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max core file size", 0) == 0) core_limit = line;
    }
    std::istringstream fields(core_limit.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << core_limit;
    EXPECT_EQ(hard, "0") << core_limit;
    EXPECT_EQ(AttachWithoutPtraceCapability(run->pid()), "refused: EPERM");
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(10), 255);
}

// An NTP step of the wall clock by an hour in the middle of a healthy upload
// does not make it run over its 60 seconds.
TEST_F(FaultTest, ForwardWallClockStepDoesNotFailAHealthyUpload) {
    constexpr long kStepSeconds = 3600;
    const auto preload = [&](const char* after_ms) {
        std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        // The step library is preloaded ahead of the sanitizer runtime.
        asan_options += (asan_options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
        return std::map<std::string, std::string>{
            {"LD_PRELOAD", VEK_WALL_CLOCK_STEP_LIBRARY},
            {"VEK_WALL_CLOCK_STEP_AFTER_MS", after_ms},
            {"VEK_WALL_CLOCK_STEP_SECONDS", std::to_string(kStepSeconds)},
            {"ASAN_OPTIONS", asan_options}};
    };
    // The step takes effect in a program under the preload, or this test
    // proves nothing: a program built like the tool and stepped from its
    // start sees the clock an hour on.
    const ProcessResult probe = RunCommand({VEK_WALL_CLOCK_PROBE}, preload("0"));
    ASSERT_EQ(probe.exit_status, 0) << probe.standard_error;
    const long seen_step = std::stol(probe.standard_output) - static_cast<long>(::time(nullptr));
    ASSERT_GE(seen_step, kStepSeconds - 5) << "the preloaded clock did not replace the system's";
    ASSERT_LE(seen_step, kStepSeconds + 1);

    ControllerFaults faults;
    faults.delay_ms = 40;  // an upload of about 2 s; the step comes after 1 s
    controller_.WriteFaults(faults);
    const ProcessResult result = Run("-install", preload("1000"));
    EXPECT_EQ(result.exit_status, 0) << result.standard_error << controller_.Log();
    EXPECT_EQ(controller_.StoredCertificate(), BundleCertificate(Bundle()));
    EXPECT_EQ(ReadFile(Ini()), kIniWithFlag);
}

}  // namespace
}  // namespace vek::test
