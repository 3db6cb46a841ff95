// What the upload tells the driver: how much the controller accepted, where
// and why it stopped, and the two hooks (stop between chunks, first chunk
// accepted), against the scripted IPMI command library.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "support/scripted_ipmi_library.h"
#include "transfer/client_cert_upload.h"
#include "transfer/transfer.h"

namespace vek::test {
namespace {

using vek::transfer::UploadHooks;
using vek::transfer::UploadReport;
using vek::transfer::UploadText;

constexpr uint32_t kTextLength = 60;  // chunks at 0, 25 and 50

// Answers call `index` with status statuses[index] and code codes[index].
struct ReportCase {
    const char* name;
    std::vector<uint16_t> statuses;
    std::vector<uint8_t> codes;
    int32_t result;
    uint32_t accepted_chunks;
    uint32_t accepted_bytes;
    uint32_t failed_offset;
    bool exchanged;
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class UploadReportTest : public ::testing::TestWithParam<ReportCase> {
  protected:
    void SetUp() override { ResetScriptedIpmi(); }
};

TEST_P(UploadReportTest, TellsWhatWasAccepted) {
    const ReportCase& c = GetParam();
    SetResponder([&c](IpmiCommandRecord& record, size_t index) -> uint16_t {
        record.data[2] = c.codes[index];
        return c.statuses[index];
    });
    int first_accepted_calls = 0;
    UploadHooks hooks;
    hooks.first_chunk_accepted = [&] { ++first_accepted_calls; };
    hooks.log_outcome = false;
    const std::vector<uint8_t> text(kTextLength, 'A');
    UploadReport report;
    EXPECT_EQ(UploadText(text.data(), kTextLength, hooks, &report), c.result);
    EXPECT_EQ(report.result, c.result);
    EXPECT_EQ(report.chunk_count, 3u);
    EXPECT_EQ(report.accepted_chunks, c.accepted_chunks);
    EXPECT_EQ(report.accepted_bytes, c.accepted_bytes);
    EXPECT_EQ(report.exchanged, c.exchanged);
    if (c.result != kUploadOk) {
        EXPECT_EQ(report.failed_offset, c.failed_offset);
    }
    EXPECT_EQ(first_accepted_calls, c.accepted_chunks > 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UploadReportTest,
    ::testing::Values(
        ReportCase{"AllAccepted", {1, 1, 1}, {0, 0, 0}, kUploadOk, 3, 60, 0, true},
        ReportCase{"FirstRefused", {1}, {0xD4}, 0xD4, 0, 0, 0, true},
        ReportCase{"SecondRefused", {1, 1}, {0, 0xCC}, 0xCC, 1, 25, 25, true},
        ReportCase{
            "UnsupportedOnTheLast", {1, 1, 1}, {0, 0, 0xC1}, kUploadUnsupported, 2, 50, 50, true},
        ReportCase{"LibraryFailsAtOnce", {0}, {0}, kUploadLibraryFailure, 0, 0, 0, false},
        ReportCase{"LibraryFailsOnTheLast",
                   {1, 1, 0},
                   {0, 0, 0},
                   kUploadLibraryFailure,
                   2,
                   50,
                   50,
                   false}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

TEST(UploadStopTest, StopRequestEndsTheUploadBetweenChunks) {
    ResetScriptedIpmi();
    SetResponder(AnswerAll(0));
    UploadHooks hooks;
    hooks.stop_requested = [] { return RecordedCalls().size() == 2; };
    hooks.log_outcome = false;
    const std::vector<uint8_t> text(kTextLength, 'A');
    UploadReport report;
    EXPECT_EQ(UploadText(text.data(), kTextLength, hooks, &report), kUploadLibraryFailure);
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.accepted_chunks, 2u);
    EXPECT_EQ(report.failed_offset, 50u);
    EXPECT_EQ(RecordedCalls().size(), 2u);
}

TEST(UploadStopTest, TimeLimitIsReportedApartFromCompletionCode2) {
    ResetScriptedIpmi();
    int64_t now = kScriptedStartTime;
    SetClock([&now] { return now; });
    SetResponder([&now](IpmiCommandRecord& record, size_t) -> uint16_t {
        now += 61;
        record.data[2] = 0;
        return 1;
    });
    const std::vector<uint8_t> text(kTextLength, 'A');
    UploadReport report;
    UploadHooks hooks;
    hooks.log_outcome = false;
    EXPECT_EQ(UploadText(text.data(), kTextLength, hooks, &report), kUploadTimeLimitExceeded);
    EXPECT_TRUE(report.time_limit_passed);

    ResetScriptedIpmi();
    SetResponder(AnswerAll(0x02));
    EXPECT_EQ(UploadText(text.data(), kTextLength, hooks, &report), kUploadTimeLimitExceeded);
    EXPECT_FALSE(report.time_limit_passed);
}

}  // namespace
}  // namespace vek::test
