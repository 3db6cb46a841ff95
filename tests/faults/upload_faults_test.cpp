// The upload's failures and interruptions against the simulated controller,
// which replaces its stored certificate only when an upload is complete: a
// run that fails or is killed before every chunk is confirmed leaves the
// bundle the controller still holds; one whose every chunk was confirmed
// keeps the new bundle, also when the last answer came after the limit.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "faults/fault_fixture.h"

namespace vek::test {
namespace {

using ExtraEnvironment = std::map<std::string, std::string>;

// A run that settles what an earlier run left and then fails before it
// sends anything: what it leaves is what the settling made of the bundle path.
constexpr const char* kNoDevice = "inband";

struct MidUploadCase {
    const char* name;
    const char* mode;
    ControllerFaults faults;
    // Done while the run is under way (the run is then started in the background).
    std::function<void(SimulatedController&)> during;
    bool previous_expected;                   // else no bundle
    vek::record::FailureClass failure_class;  // in the run record
};

void PrintTo(const MidUploadCase& c, std::ostream* os) {
    *os << c.name;
}

class MidUploadFailureTest : public FaultTest,
                             public ::testing::WithParamInterface<MidUploadCase> {};

// The controller accepted chunks, then the upload ended: the controller
// still holds the earlier certificate, and so does the bundle path.
TEST_P(MidUploadFailureTest, LeavesTheBundleTheControllerHolds) {
    const MidUploadCase& c = GetParam();
    Provision();
    const std::string previous = ReadFile(Bundle());
    const std::optional<std::string> held = controller_.StoredCertificate();
    controller_.WriteFaults(c.faults);
    int exit_status = 0;
    if (c.during) {
        auto run = Start(c.mode);
        c.during(controller_);
        exit_status = run->Wait(90);
    } else {
        exit_status = Run(c.mode).exit_status;
    }
    EXPECT_EQ(exit_status, 255) << controller_.Log();
    EXPECT_EQ(controller_.StoredCertificate(), held);
    if (c.previous_expected) {
        EXPECT_EQ(FileExists(Bundle()) ? ReadFile(Bundle()) : "", previous);
    } else {
        EXPECT_FALSE(FileExists(Bundle()));
    }
    EXPECT_EQ(ReadFile(Ini()), kIniWithFlag);
    EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});
    const std::optional<vek::record::RunRecord> record = LastRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->failure_class, c.failure_class) << vek::record::SerializeRecord(*record);
}

ControllerFaults RefuseAt(uint16_t offset, uint8_t code, unsigned delay_ms = 0) {
    ControllerFaults faults;
    faults.upload_refuse_offset = offset;
    faults.upload_refuse_code = code;
    faults.delay_ms = delay_ms;
    return faults;
}

constexpr auto kRefusedClass = vek::record::FailureClass::kControllerRefused;
constexpr auto kRetryClass = vek::record::FailureClass::kRetryLater;

ControllerFaults Slow(unsigned delay_ms) {
    ControllerFaults faults;
    faults.delay_ms = delay_ms;
    return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MidUploadFailureTest,
    ::testing::Values(
        MidUploadCase{"RefusedMidway", "-install", RefuseAt(500, 0xD4), {}, true, kRefusedClass},
        MidUploadCase{
            "RefusedOnTheLastChunk", "-install", RefuseAt(1075, 0xCC), {}, true, kRefusedClass},
        // The library re-sends a busy chunk; every answer is busy until it gives up.
        MidUploadCase{"BusyMidway", "-install", RefuseAt(500, 0xC0), {}, true, kRetryClass},
        // The controller goes away while chunks are being confirmed: the
        // library then fails the command under way.
        MidUploadCase{"ControllerLostMidway", "-install", Slow(200),
                      [](SimulatedController& controller) {
                          // The probe and ten chunks of the certificate confirmed.
                          EXPECT_TRUE(controller.WaitForUploadChunks(
                              controller.UploadChunksSeen().size() + 11, std::chrono::seconds(30)))
                              << controller.Log();
                          controller.Stop();
                      },
                      true, kRetryClass},
        // "-delete" removed the bundle first, as asked.
        MidUploadCase{
            "DeleteModeRefusedMidway", "-delete", RefuseAt(500, 0xD4), {}, false, kRefusedClass}),
    [](const ::testing::TestParamInfo<MidUploadCase>& info) {
        return std::string(info.param.name);
    });

// A controller that confirms every chunk, the last after the 60-second limit
// (the test copy's clock jumps when the controller stores the certificate),
// holds the new certificate: the run fails, writes no INI flag, and keeps
// the new bundle, whose key is the only one that matches.
TEST_F(FaultTest, LastChunkConfirmedLateKeepsTheNewBundle) {
    Provision();
    const std::optional<std::string> old_certificate = BundleCertificate(Bundle());
    WriteFile(Ini(), kIniWithoutFlag);
    const ProcessResult result =
        Run("-install", {{"VEK_TEST_CLOCK_JUMP_FILE", controller_.stored_certificate_path()}},
            VEK_LATE_CLOCK_TOOL);
    EXPECT_EQ(result.exit_status, 255) << controller_.Log();
    const std::optional<std::string> certificate = BundleCertificate(Bundle());
    ASSERT_TRUE(certificate.has_value());
    EXPECT_NE(certificate, old_certificate);
    EXPECT_EQ(controller_.StoredCertificate(), certificate);
    EXPECT_EQ(ReadFile(Ini()), kIniWithoutFlag);
    EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});

    // Nothing is left for the next run to undo.
    EXPECT_EQ(Run("-install", {{"KRVEKKCS_INTERFACE", kNoDevice}}).exit_status, 255);
    EXPECT_EQ(BundleCertificate(Bundle()), certificate);
}

// SIGKILL at points spread over a run's commands to the controller (before
// a command goes out, so the controller sees the chunks before it): the next
// run settles what the killed run left, and bundle and controller agree
// ("-delete" may also leave no bundle, as asked).
class KilledRunTest : public FaultTest, public ::testing::WithParamInterface<const char*> {
  protected:
    std::vector<std::string> Traced(const std::string& trace, const std::string& inject,
                                    const char* mode) const {
        std::vector<std::string> command = {
            VEK_STRACE, "-f", "-qq", "-o", trace, "-e", std::string("trace=") + kSend};
        if (!inject.empty()) command.insert(command.end(), {"-e", inject});
        command.insert(command.end(), {VEK_TEST_TOOL, mode});
        return command;
    }
    static std::map<std::string, std::string> TracedEnvironment() {
        const char* asan_options = std::getenv("ASAN_OPTIONS");
        std::string options = asan_options != nullptr ? asan_options : "";
        return {{"ASAN_OPTIONS", options + (options.empty() ? "" : ":") + "detect_leaks=0"}};
    }
    static constexpr const char* kSend = "sendto,sendmsg";
};

TEST_P(KilledRunTest, NextRunLeavesBundleAndControllerAgreeing) {
    const char* mode = GetParam();
    Provision();
    const std::string count_trace = scratch_ / "count.trace";
    ASSERT_EQ(RunCommand(Traced(count_trace, "", mode), TracedEnvironment()).exit_status, 0);
    int calls = 0;
    {
        std::ifstream lines(count_trace);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("resumed>") == std::string::npos &&
                line.find("+++") == std::string::npos && line.find("---") == std::string::npos)
                ++calls;
        }
    }
    ASSERT_GT(calls, 10);
    constexpr int kPoints = 12;
    std::set<int> points;
    for (int i = 0; i < kPoints; ++i) points.insert(1 + (calls - 1) * i / (kPoints - 1));

    for (const int point : points) {
        SCOPED_TRACE("send " + std::to_string(point) + " of " + std::to_string(calls));
        const std::string inject =
            std::string("inject=") + kSend + ":signal=KILL:when=" + std::to_string(point);
        RunCommand(Traced(scratch_ / "injected.trace", inject, mode), TracedEnvironment());
        EXPECT_EQ(Run("-install", {{"KRVEKKCS_INTERFACE", kNoDevice}}).exit_status, 255);
        const std::optional<std::string> certificate = BundleCertificate(Bundle());
        if (std::string(mode) == "-delete" && !certificate) {
            // -delete removed the bundle as asked; the run got no further.
        } else {
            EXPECT_EQ(controller_.StoredCertificate(), certificate) << controller_.Log();
        }
        EXPECT_EQ(RunLeftovers(), std::vector<std::string>{});
        ASSERT_EQ(Run("-install").exit_status, 0) << controller_.Log();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledRunTest, ::testing::Values("-install", "-delete"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param + 1);
                         });

}  // namespace
}  // namespace vek::test
