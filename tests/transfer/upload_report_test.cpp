// What the upload tells the driver: how it ended, how much the controller
// confirmed, where it stopped, the words for it, and the two hooks (stop,
// every chunk confirmed), against the scripted IPMI command library.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "support/scripted_ipmi_library.h"
#include "transfer/client_cert_upload.h"
#include "transfer/completion_codes.h"
#include "transfer/transfer.h"

namespace vek::test {
namespace {

using vek::transfer::DescribeUpload;
using vek::transfer::DispatchResult;
using vek::transfer::UploadHooks;
using vek::transfer::UploadOutcome;
using vek::transfer::UploadReport;
using vek::transfer::UploadText;

// The upload sends the text in pieces of 25 bytes, so 60 bytes make two full chunks and a last one
// of 10. A change here shifts the chunk counts, offsets and byte totals written out in the rows
// and messages below.
constexpr uint32_t kTextLength = 60;  // chunks at 0, 25 and 50

// Answers call `index` with status statuses[index] and code codes[index].
struct ReportCase {
    // Becomes the suffix of the generated test name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    const char* name;
    // Indexed by call number without a bounds check, as is codes. A row therefore needs an entry
    // in both for each command the upload will send, and can end at the call that stops it.
    std::vector<uint16_t> statuses;
    std::vector<uint8_t> codes;
    UploadOutcome outcome;
    // The single integer the driver gets. It can't tell all endings apart, which is why outcome is
    // expected separately: completion code 0x02 and a passed time limit give the same number.
    int32_t dispatch_result;
    // This and the next two fields share one type and the rows fill them by position, so swapping
    // them would still compile. In the failing rows confirmed_bytes and offset agree, because the
    // upload stops at the first byte not yet confirmed.
    uint32_t confirmed_chunks;
    uint32_t confirmed_bytes;
    uint32_t offset;
    // True once any command has come back with an answer, even a refusal. A library failure on the
    // first call leaves it false; one on the third call does not, since two answers came before
    // it.
    bool controller_answered;
    const char* words;  // DescribeUpload contains this
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ReportCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class UploadReportTest : public ::testing::TestWithParam<ReportCase> {
  protected:
    // The script and the call record are shared by the tests in this program. Starting each row
    // from a reset keeps the call index and the RecordedCalls count from carrying over.
    void SetUp() override { ResetScriptedIpmi(); }
};

TEST_P(UploadReportTest, TellsHowItEndedAndWhatWasConfirmed) {
    const ReportCase& c = GetParam();
    // The return value says whether the library completed the command, and data[2] carries the
    // controller's completion code. The lambda holds a reference to a local, so it must not be
    // called after this body ends.
    SetResponder([&c](IpmiCommandRecord& record, size_t index) -> uint16_t {
        record.data[2] = c.codes[index];
        return c.statuses[index];
    });
    int confirmed_calls = 0;
    // Records how many commands had been sent at the moment the hook ran. A value of 3 shows that
    // it ran after the last chunk's answer, and that no further command came before it.
    size_t calls_when_confirmed = 0;
    UploadHooks hooks;
    hooks.all_chunks_confirmed = [&] {
        ++confirmed_calls;
        calls_when_confirmed = RecordedCalls().size();
    };
    hooks.log_outcome = false;
    const std::vector<uint8_t> text(kTextLength, 'A');
    const UploadReport report = UploadText(text.data(), kTextLength, hooks);
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(DispatchResult(report), c.dispatch_result);
    EXPECT_EQ(report.chunk_count, 3u);
    EXPECT_EQ(report.confirmed_chunks, c.confirmed_chunks);
    EXPECT_EQ(report.confirmed_bytes, c.confirmed_bytes);
    EXPECT_EQ(report.controller_answered, c.controller_answered);
    // A complete upload stopped nowhere, so the 0 in the AllConfirmed row is just a filler and is
    // not compared.
    if (c.outcome != UploadOutcome::kComplete) {
        EXPECT_EQ(report.offset, c.offset);
    }
    // A substring match lets a row leave out the part of the message it does not fix: AllConfirmed
    // ends at "bytes in " and ignores what follows.
    EXPECT_NE(DescribeUpload(report).find(c.words), std::string::npos) << DescribeUpload(report);
    // Only a whole certificate is confirmed, and the hook hears of it at once.
    EXPECT_EQ(confirmed_calls, c.confirmed_chunks == 3 ? 1 : 0);
    // When the hook never ran, the count is still its initial 0 and says nothing.
    if (confirmed_calls == 1) {
        EXPECT_EQ(calls_when_confirmed, 3u);
    }
}

// Status 0 means a library failure whatever the code beside it. With status 1 the code decides: 0
// confirms the chunk, 0xC0 is busy, 0xC1 is unsupported, and the other codes used here are
// refusals. Progress follows from the failing call: UnsupportedOnTheLast fails on the third, so 2
// chunks of 25 are confirmed and both the byte count and the offset are 50.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UploadReportTest,
    ::testing::Values(
        ReportCase{"AllConfirmed",
                   {1, 1, 1},
                   {0, 0, 0},
                   UploadOutcome::kComplete,
                   kUploadOk,
                   3,
                   60,
                   0,
                   true,
                   "3 chunks, 60 bytes in "},
        ReportCase{"FirstRefused",
                   {1},
                   {0xD4},
                   UploadOutcome::kRefused,
                   0xD4,
                   0,
                   0,
                   0,
                   true,
                   "refused at offset 0 (chunk 1 of 3): completion code 0xD4 (Insufficient "
                   "privilege level)"},
        ReportCase{"SecondRefused",
                   {1, 1},
                   {0, 0xCC},
                   UploadOutcome::kRefused,
                   0xCC,
                   1,
                   25,
                   25,
                   true,
                   "completion code 0xCC (Invalid data field in request)"},
        // 0x02 is the controller's code, not the time limit, whatever the integer says.
        ReportCase{"CodeTwoIsARefusal",
                   {1, 1},
                   {0, 0x02},
                   UploadOutcome::kRefused,
                   kUploadTimeLimitExceeded,
                   1,
                   25,
                   25,
                   true,
                   "completion code 0x02"},
        ReportCase{"BusyAfterTheRetries",
                   {1, 1},
                   {0, 0xC0},
                   UploadOutcome::kBusy,
                   0xC0,
                   1,
                   25,
                   25,
                   true,
                   "controller busy at offset 25 (chunk 2 of 3)"},
        ReportCase{"UnsupportedOnTheLast",
                   {1, 1, 1},
                   {0, 0, 0xC1},
                   UploadOutcome::kUnsupported,
                   kUploadUnsupported,
                   2,
                   50,
                   50,
                   true,
                   "not supported by the controller"},
        ReportCase{"LibraryFailsAtOnce",
                   {0},
                   {0},
                   UploadOutcome::kLibraryFailure,
                   kUploadLibraryFailure,
                   0,
                   0,
                   0,
                   false,
                   "the IPMI library did not complete the command at offset 0 (chunk 1 of 3)"},
        ReportCase{"LibraryFailsOnTheLast",
                   {1, 1, 0},
                   {0, 0, 0},
                   UploadOutcome::kLibraryFailure,
                   kUploadLibraryFailure,
                   2,
                   50,
                   50,
                   true,
                   "at offset 50 (chunk 3 of 3)"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// A command the library gave up waiting for (errno ETIMEDOUT) is told from
// one that failed otherwise: the words say that no answer came.
TEST(UploadLibraryFailureTest, ErrnoTellsATimeOutFromOtherFailures) {
    struct Case {
        int library_errno;
        bool timed_out;
        const char* words;
    };
    for (const Case& c :
         {Case{ETIMEDOUT, true,
               "no answer from the controller in time at offset 25 (chunk 2 of 3)"},
          Case{ECONNREFUSED, false,
               "the IPMI library did not complete the command at offset 25 (chunk 2 of 3)"},
          Case{0, false,
               "the IPMI library did not complete the command at offset 25 (chunk 2 of 3)"}}) {
        // The cases run in one test body, so this adds the errno value to a failure message to
        // show which of them failed.
        SCOPED_TRACE(c.library_errno);
        ResetScriptedIpmi();
        SetResponder([&](IpmiCommandRecord& record, size_t index) -> uint16_t {
            record.data[2] = 0;
            // Failing the second call leaves one chunk confirmed, hence offset 25 and chunk 2 of 3
            // in the expected words.
            if (index == 1) {
                // Set just before the failing return so that the upload finds this value. The row
                // with 0 needs the assignment too, as it overwrites the EAGAIN left by the first
                // call.
                errno = c.library_errno;
                return 0;
            }
            errno = EAGAIN;  // left over from a completed command: not looked at
            return 1;
        });
        UploadHooks hooks;
        hooks.log_outcome = false;
        const std::vector<uint8_t> text(kTextLength, 'A');
        const UploadReport report = UploadText(text.data(), kTextLength, hooks);
        EXPECT_EQ(report.outcome, UploadOutcome::kLibraryFailure);
        EXPECT_EQ(report.library_timed_out, c.timed_out);
        EXPECT_EQ(DescribeUpload(report), c.words);
        // The integer is the same with and without a time-out, so the difference shows just in
        // library_timed_out and in the words.
        EXPECT_EQ(DispatchResult(report), kUploadLibraryFailure);
    }
}

// A stop between chunks, and a stop that interrupted the library's wait (it
// then fails the command), both end as kStopped.
TEST(UploadStopTest, StopBetweenChunksOrDuringACommandIsAStop) {
    for (const bool during_command : {false, true}) {
        SCOPED_TRACE(during_command ? "during a command" : "between chunks");
        ResetScriptedIpmi();
        // Shared by reference between the responder, which raises it, and the stop_requested hook,
        // which reads it. It has to be declared inside the loop so that the second pass starts
        // unstopped.
        bool stop = false;
        SetResponder([&](IpmiCommandRecord& record, size_t index) -> uint16_t {
            record.data[2] = 0;
            // Index 2 is the third chunk, at offset 50. Returning 0 leaves that chunk unconfirmed;
            // returning 1 confirms it, and the stop is then noticed before the fourth chunk.
            if (index == 2) {
                stop = true;
                return during_command ? 0 : 1;
            }
            return 1;
        });
        UploadHooks hooks;
        hooks.stop_requested = [&] { return stop; };
        hooks.log_outcome = false;
        const std::vector<uint8_t> text(100, 'A');  // four chunks
        const UploadReport report = UploadText(text.data(), 100, hooks);
        // In the during-command pass, a status of 0 alone would be a library failure. The raised
        // stop flag is what turns it into kStopped.
        EXPECT_EQ(report.outcome, UploadOutcome::kStopped);
        EXPECT_EQ(DispatchResult(report), kUploadLibraryFailure);
        // Stopped during the command, 2 chunks are confirmed and the upload ends at 2 × 25 = 50.
        // Stopped between chunks, it is 3 chunks and 75.
        EXPECT_EQ(report.confirmed_chunks, during_command ? 2u : 3u);
        EXPECT_EQ(report.offset, during_command ? 50u : 75u);
        // Three calls in both passes show that the interrupted command is not repeated and that
        // the fourth chunk is not sent.
        EXPECT_EQ(RecordedCalls().size(), 3u);
    }
}

struct LateCase {
    const char* name;
    // Seconds counted from the start of the upload, not from the previous call, with one entry per
    // command. {0, 30, 61} puts the third answer 61 seconds after the start.
    std::vector<int64_t> seconds_after_each_call;
    UploadOutcome outcome;
    bool all_confirmed_hook;
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

// This fixture has no SetUp, so the test body has to reset the scripted library itself.
class UploadLateTest : public ::testing::TestWithParam<LateCase> {};

// Past the limit on the last chunk the controller holds the whole text: that
// is told apart from a limit passed midway, and from completion code 0x02.
TEST_P(UploadLateTest, LastChunkLateIsAWholeCertificate) {
    const LateCase& c = GetParam();
    ResetScriptedIpmi();
    int64_t now = kScriptedStartTime;
    // Installed before the upload starts, so that its start time and later readings come from the
    // same variable. No real waiting is involved.
    SetClock([&now] { return now; });
    SetResponder([&now, &c](IpmiCommandRecord& record, size_t index) -> uint16_t {
        // Time moves just while a command is being answered, so the upload sees the new time once
        // that chunk's answer is in.
        now = kScriptedStartTime + c.seconds_after_each_call[index];
        record.data[2] = 0;
        return 1;
    });
    bool hook_called = false;
    UploadHooks hooks;
    hooks.all_chunks_confirmed = [&] { hook_called = true; };
    hooks.log_outcome = false;
    const std::vector<uint8_t> text(75, 'A');  // three chunks
    const UploadReport report = UploadText(text.data(), 75, hooks);
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(hook_called, c.all_confirmed_hook);
    // kCompleteLate and kTimeLimitPassed both reach the driver as the same integer. Just the
    // outcome and the hook show whether the controller has the whole text.
    if (c.outcome != UploadOutcome::kComplete) {
        EXPECT_EQ(DispatchResult(report), kUploadTimeLimitExceeded);
    }
}

// The limit is inclusive: an answer at 60 seconds is in time, one at 61 is late. In
// MiddleAt61Seconds the clock passes the limit on the second call with a chunk still to go, so the
// hook must stay silent.
INSTANTIATE_TEST_SUITE_P(
    Clock, UploadLateTest,
    ::testing::Values(
        LateCase{"InTime", {0, 30, 60}, UploadOutcome::kComplete, true},
        LateCase{"LastAt61Seconds", {0, 30, 61}, UploadOutcome::kCompleteLate, true},
        LateCase{"MiddleAt61Seconds", {0, 61, 61}, UploadOutcome::kTimeLimitPassed, false}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// Each generic code by its own name: an administrator acts on it (0xC3 is a
// time-out, to retry; 0xC0 is busy; 0xD4 a privilege to fix).
TEST(CompletionCodeNameTest, EachGenericCodeHasItsOwnName) {
    const std::vector<std::pair<uint8_t, const char*>> names = {
        {0x00, "Command completed normally"},
        {0xC0, "Node busy"},
        {0xC1, "Invalid command"},
        {0xC2, "Command invalid for given LUN"},
        {0xC3, "Timeout while processing command"},
        {0xC4, "Out of space"},
        {0xC5, "Reservation cancelled or invalid reservation ID"},
        {0xC6, "Request data truncated"},
        {0xC7, "Request data length invalid"},
        {0xC8, "Request data field length limit exceeded"},
        {0xC9, "Parameter out of range"},
        {0xCA, "Cannot return number of requested data bytes"},
        {0xCB, "Requested sensor, data, or record not present"},
        {0xCC, "Invalid data field in request"},
        {0xCD, "Command illegal for specified sensor or record type"},
        {0xCE, "Command response could not be provided"},
        {0xCF, "Cannot execute duplicated request"},
        {0xD0, "SDR repository in update mode"},
        {0xD1, "Device in firmware update mode"},
        {0xD2, "BMC initialization in progress"},
        {0xD3, "Destination unavailable"},
        {0xD4, "Insufficient privilege level"},
        {0xD5, "Command not supported in present state"},
        {0xD6, "Command sub-function disabled or unavailable"},
        {0xFF, "Unspecified error"},
    };
    for (const auto& [code, name] : names) {
        // EXPECT_STREQ compares the characters, where EXPECT_EQ would compare pointers. The
        // conversion to int makes a failing code print as a hex number instead of a character.
        EXPECT_STREQ(vek::transfer::CompletionCodeName(code), name) << std::hex << int{code};
    }
}

// Every generic code from 0xC0 to 0xD6, and 0xFF, has its own name; the
// other ranges are named by their kind.
TEST(CompletionCodeNameTest, GenericCodesAreNamedAndRangesByKind) {
    // The counter is an int and is narrowed at the call.
    for (int code = 0xC0; code <= 0xD6; ++code) {
        const std::string name = vek::transfer::CompletionCodeName(static_cast<uint8_t>(code));
        // The names given to whole ranges contain the word "code", so its absence shows that a
        // value did not fall through to one of them. A specific name containing "code" in lower
        // case would fail here.
        EXPECT_EQ(name.find("code"), std::string::npos) << std::hex << code << ": " << name;
    }
    EXPECT_STREQ(vek::transfer::CompletionCodeName(0xFF), "Unspecified error");
    // One sample stands for each range: 0x03 for the OEM codes, 0x80 for the command-specific
    // ones, and 0xE0 for the gap between 0xD6 and 0xFF.
    EXPECT_STREQ(vek::transfer::CompletionCodeName(0x03), "device-specific (OEM) code");
    EXPECT_STREQ(vek::transfer::CompletionCodeName(0x80), "command-specific code");
    EXPECT_STREQ(vek::transfer::CompletionCodeName(0xE0), "reserved code");
    // Joins the hex value and the name in the form that the refusal messages embed, as in the
    // SecondRefused row.
    EXPECT_EQ(vek::transfer::CompletionCodeText(0xCC), "0xCC (Invalid data field in request)");
}

}  // namespace
}  // namespace vek::test
