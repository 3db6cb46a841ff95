// The upload's rules against the scripted IPMI command library: record
// layout, chunking, completion codes and the time limit.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/scripted_ipmi_library.h"
#include "transfer/transfer.h"

namespace vek::test {
namespace {

// The letters repeat every 26 bytes while a full chunk has 25, so neighbouring chunks start with
// different letters (the second with 'Z') and a chunk taken from the wrong offset shows.
std::vector<uint8_t> Text(size_t length) {
    std::vector<uint8_t> text(length);
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>('A' + i % 26);
    return text;
}

// Reads two data bytes with the low one first: 0x3C 0x00 gives 60. The caller keeps index + 1
// inside the data.
uint16_t Field16(const IpmiCommandRecord& record, size_t index) {
    return static_cast<uint16_t>(record.data[index] | record.data[index + 1] << 8);
}

class UploadTest : public ::testing::Test {
  protected:
    // The recorded calls are shared between tests, and the call counts and indices checked below
    // hold only when each test starts with none.
    void SetUp() override { ResetScriptedIpmi(); }
};

TEST_F(UploadTest, ProbeIsOneRequestWithTheDocumentedBytes) {
    const uint8_t probe[] = {'t', 'e', 's', 't'};
    EXPECT_EQ(HXKRVEKClientCertDispatch(probe, 4), kUploadOk);
    ASSERT_EQ(RecordedCalls().size(), 1u);
    const RecordedCall& call = RecordedCalls()[0];
    EXPECT_TRUE(call.with_retry);
    EXPECT_TRUE(call.same_record);
    EXPECT_EQ(call.retries, 180);
    const IpmiCommandRecord& record = call.request;
    EXPECT_EQ(record.request_data_length, 14u);
    EXPECT_EQ(record.response_data_length, 7u);
    EXPECT_EQ(record.request_type, 11u);
    EXPECT_EQ(record.responder_address, 0x20);
    EXPECT_EQ(record.control_word, 0u);
    // Ten header bytes come before the text. Each 16-bit field has its low byte first: the total 4
    // in bytes 4-5, this chunk's length 4 in bytes 6-7 and its offset 0 in bytes 8-9. With the
    // four text bytes that makes the request length of 14.
    const uint8_t expected[] = {0xC0, 0xDB, 0x00, 0x01, 0x04, 0x00, 0x04,
                                0x00, 0x00, 0x00, 't',  'e',  's',  't'};
    EXPECT_EQ(std::vector<uint8_t>(record.data, record.data + sizeof expected),
              std::vector<uint8_t>(expected, expected + sizeof expected));
    for (uint8_t byte : record.reserved_head) EXPECT_EQ(byte, 0);
    for (uint8_t byte : record.reserved_address) EXPECT_EQ(byte, 0);
}

// One pair for each expected request, in sending order, so the number of pairs is also the
// expected number of commands.
struct ChunkingCase {
    size_t length;
    std::vector<std::pair<uint16_t, uint16_t>> offset_and_length;
};

// GoogleTest finds this overload by the argument's type; without it a failing case would be
// printed as raw bytes.
void PrintTo(const ChunkingCase& c, std::ostream* os) {
    *os << c.length << " bytes";
}

class UploadChunkingTest : public UploadTest, public ::testing::WithParamInterface<ChunkingCase> {};

TEST_P(UploadChunkingTest, SplitsIntoChunksOfAtMost25Bytes) {
    const ChunkingCase& c = GetParam();
    const std::vector<uint8_t> text = Text(c.length);
    ASSERT_EQ(HXKRVEKClientCertDispatch(text.data(), static_cast<uint32_t>(text.size())),
              kUploadOk);
    // Has to be an ASSERT, because the loop indexes the recorded calls by the expected count and
    // would run past their end if fewer were made.
    ASSERT_EQ(RecordedCalls().size(), c.offset_and_length.size());
    for (size_t i = 0; i < c.offset_and_length.size(); ++i) {
        const IpmiCommandRecord& record = RecordedCalls()[i].request;
        const auto [offset, length] = c.offset_and_length[i];
        SCOPED_TRACE("request " + std::to_string(i));
        // The total is the same in each request, while chunk length and offset change. For 51
        // bytes the last request has total 51, length 1, offset 50 and a request length of 11.
        EXPECT_EQ(Field16(record, 4), c.length);
        EXPECT_EQ(Field16(record, 6), length);
        EXPECT_EQ(Field16(record, 8), offset);
        EXPECT_EQ(record.request_data_length, 10u + length);
        EXPECT_EQ(std::vector<uint8_t>(record.data + 10, record.data + 10 + length),
                  std::vector<uint8_t>(text.begin() + offset, text.begin() + offset + length));
    }
}

// The lengths lie on and just past a chunk border: 50 bytes must end after two full chunks with no
// empty request behind them, and 51 need a third for the one byte left.
INSTANTIATE_TEST_SUITE_P(Boundaries, UploadChunkingTest,
                         ::testing::Values(ChunkingCase{1, {{0, 1}}}, ChunkingCase{25, {{0, 25}}},
                                           ChunkingCase{26, {{0, 25}, {25, 1}}},
                                           ChunkingCase{50, {{0, 25}, {25, 25}}},
                                           ChunkingCase{51, {{0, 25}, {25, 25}, {50, 1}}}));

TEST_F(UploadTest, LargestTextGoesOutWhole) {
    // The largest total a 16-bit field can hold. The last offset, 2621 * 25 = 65525, still fits
    // its own field too.
    const std::vector<uint8_t> text = Text(65535);
    EXPECT_EQ(HXKRVEKClientCertDispatch(text.data(), 65535), kUploadOk);
    ASSERT_EQ(RecordedCalls().size(), 2622u);  // 2621 full chunks and one of 10 bytes
    EXPECT_EQ(Field16(RecordedCalls().back().request, 8), 65525);
    EXPECT_EQ(Field16(RecordedCalls().back().request, 6), 10);
}

TEST_F(UploadTest, RefusesWithoutACommand) {
    // The buffer really has 65536 bytes, so that case fails on length alone. The 0xFFFFFFFF case
    // claims far more than is there, so the length must be refused before any text is read.
    const std::vector<uint8_t> text = Text(65536);
    struct {
        const uint8_t* text;
        uint32_t length;
        int32_t expected;
    } cases[] = {
        {text.data(), 0, kUploadNothingToSend},
        {nullptr, 10, kUploadNothingToSend},
        {nullptr, 0, kUploadNothingToSend},
        // The 16-bit total cannot describe it; sending it would truncate it.
        {text.data(), 65536, kUploadTextTooLong},
        {text.data(), 0xFFFFFFFFu, kUploadTextTooLong},
    };
    // Each case starts with no recorded calls, so a command sent by one is not blamed on the next.
    for (const auto& c : cases) {
        ResetScriptedIpmi();
        EXPECT_EQ(HXKRVEKClientCertDispatch(c.text, c.length), c.expected) << c.length;
        EXPECT_TRUE(RecordedCalls().empty());
    }
}

struct CompletionCase {
    uint8_t completion_code;
    size_t refused_call;  // index of the call that gets the code
    int32_t expected;
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << "code 0x" << std::hex << int{c.completion_code} << std::dec << " on call "
        << c.refused_call;
}

class UploadCompletionTest : public UploadTest,
                             public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(UploadCompletionTest, FirstRefusalEndsTheUpload) {
    const CompletionCase& c = GetParam();
    // Response byte 2 holds the completion code. Returning 1 reports that the exchange itself took
    // place, so the code alone decides whether the upload goes on.
    SetResponder([c](IpmiCommandRecord& record, size_t index) -> uint16_t {
        record.data[2] = index == c.refused_call ? c.completion_code : 0;
        return 1;
    });
    const std::vector<uint8_t> text = Text(100);  // four chunks
    EXPECT_EQ(HXKRVEKClientCertDispatch(text.data(), 100), c.expected);
    // A refusal at index 2 leaves three recorded calls: the fourth chunk must not be sent.
    EXPECT_EQ(RecordedCalls().size(), c.refused_call + 1);
}

// 0x03 and 0xC1 share one result, and 0xC1 keeps it in the middle of an upload as well. The other
// codes come back as their own number, such as 0xD4 as 212.
INSTANTIATE_TEST_SUITE_P(Codes, UploadCompletionTest,
                         ::testing::Values(CompletionCase{0x03, 0, kUploadUnsupported},
                                           CompletionCase{0xC1, 0, kUploadUnsupported},
                                           CompletionCase{0xC1, 2, kUploadUnsupported},
                                           CompletionCase{0xD4, 2, 212}, CompletionCase{0x02, 1, 2},
                                           CompletionCase{0xC0, 3, 0xC0},
                                           CompletionCase{0xFF, 0, 0xFF}));

TEST_F(UploadTest, LibraryFailureOnAnyChunkIsMinusOne) {
    // 100 bytes make four chunks, so the failure visits each position once, the last included.
    for (size_t failing = 0; failing < 4; ++failing) {
        ResetScriptedIpmi();
        // The completion code is set to success even on the failing call, so only the return value
        // 0 can produce the expected result.
        SetResponder([failing](IpmiCommandRecord& record, size_t index) -> uint16_t {
            record.data[2] = 0;
            return index == failing ? 0 : 1;
        });
        const std::vector<uint8_t> text = Text(100);
        EXPECT_EQ(HXKRVEKClientCertDispatch(text.data(), 100), kUploadLibraryFailure) << failing;
        EXPECT_EQ(RecordedCalls().size(), failing + 1);
    }
}

// The header fields written once per upload reach every command unchanged,
// even when the library scribbles over the data and lengths in between.
TEST_F(UploadTest, EveryRequestIsRewrittenAfterTheResponse) {
    // The success code is written after the fill; left at 0xEE, byte 2 would be read as a refusal
    // and end the upload at the first chunk.
    SetResponder([](IpmiCommandRecord& record, size_t) -> uint16_t {
        for (auto& byte : record.data) byte = 0xEE;
        record.data[2] = 0;
        record.request_data_length = 99;
        record.response_data_length = 40;
        return 1;
    });
    const std::vector<uint8_t> text = Text(60);
    ASSERT_EQ(HXKRVEKClientCertDispatch(text.data(), 60), kUploadOk);
    ASSERT_EQ(RecordedCalls().size(), 3u);
    // 60 bytes go out as 25, 25 and 10, so the last request has a length of 10 + 10 = 20 and
    // offset 50, with none of the scribbled values left.
    const IpmiCommandRecord& last = RecordedCalls()[2].request;
    EXPECT_EQ(last.request_data_length, 20u);
    EXPECT_EQ(last.response_data_length, 7u);
    EXPECT_EQ(last.data[0], 0xC0);
    EXPECT_EQ(Field16(last, 4), 60);
    EXPECT_EQ(Field16(last, 8), 50);
}

// The list has an entry for each of the three chunks even where the upload should stop earlier, so
// that one call too many fails the count and does not index past the end.
struct TimeCase {
    const char* name;
    std::vector<int64_t> seconds_after_each_call;  // clock when each chunk's answer is read
    int32_t expected;
    size_t calls;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.name;
}

class UploadTimeLimitTest : public UploadTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(UploadTimeLimitTest, CheckedAfterEveryAcceptedChunk) {
    const TimeCase& c = GetParam();
    int64_t now = kScriptedStartTime;
    // The clock stands at the start time until the first answer moves it. Both callbacks refer to
    // locals of this test, so they may be called only while it runs.
    SetClock([&now] { return now; });
    SetResponder([&now, &c](IpmiCommandRecord& record, size_t index) -> uint16_t {
        now = kScriptedStartTime + c.seconds_after_each_call[index];
        record.data[2] = 0;
        return 1;
    });
    const std::vector<uint8_t> text = Text(75);  // three chunks
    EXPECT_EQ(HXKRVEKClientCertDispatch(text.data(), 75), c.expected);
    EXPECT_EQ(RecordedCalls().size(), c.calls);
}

// Exactly 60 seconds is still accepted and 61 is not, even when the late answer belongs to the
// last chunk and all the text has gone out. A clock set back gives a negative elapsed time, which
// must not count as over the limit, as it would in unsigned arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Clock, UploadTimeLimitTest,
    ::testing::Values(TimeCase{"AllWithinTheMinute", {0, 30, 60}, kUploadOk, 3},
                      TimeCase{"LastChunkAt61Seconds", {0, 30, 61}, kUploadTimeLimitExceeded, 3},
                      TimeCase{"MiddleChunkLate", {10, 100, 100}, kUploadTimeLimitExceeded, 2},
                      TimeCase{"ClockGoesBack", {0, -3600, -3600}, kUploadOk, 3}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
