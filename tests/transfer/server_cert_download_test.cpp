// The download's rules against the scripted IPMI command library and the real
// host support library: request layout, chunk sequences, what each failure
// leaves in the block and the file, and the limits of the 16-bit total.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host_support_library.h"
#include "testkit/certificate_command_data.h"
#include "transfer/scripted_download.h"
#include "transfer/transfer.h"

namespace vek::test {
namespace {

using DownloadTest = DownloadFixture;

TEST_F(DownloadTest, EveryRequestHasTheDownloadLayout) {
    // A library that scribbles over everything the download rewrites per
    // request; the next request must not carry any of it.
    size_t answered = 0;
    SetResponder([&answered](IpmiCommandRecord& record, size_t index) -> uint16_t {
        static const uint16_t lengths[] = {27, 28, 5};
        if (index >= 3) return 0;
        record.request_type = 0x77;
        record.responder_address = 0x99;
        for (auto& byte : record.reserved_address) byte = 0x66;
        record.request_data_length = 3;
        record.response_data_length = 1;
        for (auto& byte : record.data) byte = 0xEE;
        record.data[2] = 0;
        record.data[5] = static_cast<uint8_t>(lengths[index]);
        record.data[6] = 0;
        ++answered;
        return 1;
    });
    ASSERT_EQ(Download(), kDownloadOk);
    EXPECT_EQ(answered, 3u);
    EXPECT_EQ(length_, 60u);
    ASSERT_EQ(RecordedCalls().size(), 3u);
    const uint16_t offsets[] = {0, 27, 55};
    for (size_t i = 0; i < RecordedCalls().size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const RecordedCall& call = RecordedCalls()[i];
        EXPECT_FALSE(call.with_retry);
        EXPECT_TRUE(call.same_record);
        const IpmiCommandRecord& record = call.request;
        for (uint8_t byte : record.reserved_head) EXPECT_EQ(byte, 0);
        EXPECT_EQ(record.control_word, 0xFFFFFFFFu);
        EXPECT_EQ(record.request_type, 11u);
        EXPECT_EQ(record.responder_address, 0x20);
        for (uint8_t byte : record.reserved_address) EXPECT_EQ(byte, 0);
        EXPECT_EQ(record.request_data_length, 10u);
        EXPECT_EQ(record.response_data_length, 35u);
        EXPECT_EQ(record.data[0], 0xC0);  // network function 0x30, LUN 0
        EXPECT_EQ(record.data[1], 0xDB);
        EXPECT_EQ(std::vector<uint8_t>(record.data + 2, record.data + 10),
                  DownloadRequestData(offsets[i]));
    }
}

struct SequenceCase {
    const char* name;
    std::vector<uint16_t> chunks;
    std::vector<uint16_t> offsets;  // of the requests
    uint32_t length;
};
std::ostream& operator<<(std::ostream& out, const SequenceCase& c) {
    return out << c.name;
}

class DownloadSequenceTest : public DownloadFixture,
                             public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(DownloadSequenceTest, FileAndBlockHoldTheCertificate) {
    const SequenceCase& c = GetParam();
    std::vector<ScriptedAnswer> script;
    for (uint16_t chunk : c.chunks) script.push_back(Chunk(chunk));
    ScriptedController controller(script);
    ASSERT_EQ(Download(controller), kDownloadOk);
    EXPECT_EQ(RequestedOffsets(), c.offsets);
    EXPECT_EQ(length_, c.length);
    ASSERT_NE(block_, nullptr);
    const std::string expected = CertificateBytes(c.length);
    EXPECT_EQ(BlockBytes(c.length), expected);
    EXPECT_EQ(FileBytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, DownloadSequenceTest,
    ::testing::Values(SequenceCase{"OneShortChunk", {20}, {0}, 20},
                      SequenceCase{"OneByte", {1}, {0}, 1},
                      SequenceCase{"TwentySixEndsAtOnce", {26}, {0}, 26},
                      SequenceCase{"TwoFullAndAShortOne", {27, 27, 5}, {0, 27, 54}, 59},
                      SequenceCase{"FullThenTwentySix", {27, 26}, {0, 27}, 53},
                      // 28 bytes still fit the response and ask for more.
                      SequenceCase{"TwentyEightAsksForMore", {28, 1}, {0, 28}, 29},
                      // A length that is a multiple of 27 ends with an empty answer.
                      SequenceCase{"ExactlyOneChunk", {27, 0}, {0, 27}, 27},
                      SequenceCase{"ExactlyTwoChunks", {27, 27, 0}, {0, 27, 54}, 54}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
        return std::string(info.param.name);
    });

struct FailureCase {
    const char* name;
    std::vector<ScriptedAnswer> script;
    int32_t expected;
    size_t received;  // bytes in the block and the file afterwards
};
std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
    return out << c.name;
}

class DownloadFailureTest : public DownloadFixture,
                            public ::testing::WithParamInterface<FailureCase> {};

// A failure of the controller or of the library ends the download at once;
// the block keeps what had arrived, the file holds the same, and the length
// is not written.
TEST_P(DownloadFailureTest, KeepsWhatArrivedSoFar) {
    const FailureCase& c = GetParam();
    ScriptedController controller(c.script);
    EXPECT_EQ(Download(controller), c.expected);
    EXPECT_EQ(RecordedCalls().size(), c.script.size());
    EXPECT_EQ(length_, kLengthNotWritten);
    const std::string expected = CertificateBytes(c.received);
    if (c.received == 0)
        EXPECT_EQ(block_, nullptr);
    else
        EXPECT_EQ(BlockBytes(c.received), expected);
    EXPECT_TRUE(FileExists(path_));
    EXPECT_EQ(FileBytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"NoExchangeFirst", {NoExchange()}, kDownloadLibraryFailure, 0},
        FailureCase{"NoExchangeSecond", {Chunk(27), NoExchange()}, kDownloadLibraryFailure, 27},
        FailureCase{"CodeOnTheSecondRequest", {Chunk(27), Code(0xD4)}, 0xD4, 27},
        FailureCase{"CodeOnTheThirdRequest", {Chunk(27), Chunk(27), Code(0xCB)}, 0xCB, 54},
        // Completion codes are handed back untranslated.
        FailureCase{"InvalidCommandIsThree", {Code(0x03)}, 3, 0},
        FailureCase{"InvalidCommandC1IsItsOwnValue", {Code(0xC1)}, 193, 0},
        FailureCase{"BusyFF", {Code(0xFF)}, 0xFF, 0},
        // More than the 28 bytes that 35 response bytes carry after data byte 7.
        FailureCase{"ChunkOf29First", {Chunk(29)}, kDownloadBadChunkLength, 0},
        FailureCase{"ChunkOf29AfterAFullOne", {Chunk(27), Chunk(29)}, kDownloadBadChunkLength, 27},
        FailureCase{"ChunkOf0x0100", {Chunk(0x0100)}, kDownloadBadChunkLength, 0},
        FailureCase{"ChunkOf0xFFFF", {Chunk(27), Chunk(0xFFFF)}, kDownloadBadChunkLength, 27},
        // Nothing to fetch: the controller has no certificate.
        FailureCase{"EmptyFirstAnswer", {Chunk(0)}, kDownloadNoCertificate, 0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, FailureBeforeAnyChunkLeavesTheCallersBlockAlone) {
    for (const ScriptedAnswer& answer : {NoExchange(), Code(0xD4), Chunk(29), Chunk(0)}) {
        ResetScriptedIpmi();
        uint8_t* const callers = static_cast<uint8_t*>(HXAllocMem(8));
        ASSERT_NE(callers, nullptr);
        std::memcpy(callers, "previous", 8);
        block_ = callers;
        ScriptedController controller({answer});
        EXPECT_NE(Download(controller), kDownloadOk);
        EXPECT_EQ(block_, callers);
        EXPECT_EQ(BlockBytes(8), "previous");
        EXPECT_EQ(length_, kLengthNotWritten);
        HXFreeMem(block_);
        block_ = nullptr;
    }
}

TEST_F(DownloadTest, CallersBlockIsReusedFromItsStart) {
    block_ = static_cast<uint8_t*>(HXAllocMem(100));
    ASSERT_NE(block_, nullptr);
    std::memset(block_, 'X', 100);
    ScriptedController controller({Chunk(27), Chunk(3)});
    ASSERT_EQ(Download(controller), kDownloadOk);
    EXPECT_EQ(length_, 30u);
    EXPECT_EQ(BlockBytes(30), CertificateBytes(30));
    EXPECT_EQ(FileBytes(), CertificateBytes(30));
}

TEST_F(DownloadTest, ReplacesAnExistingFile) {
    WriteFile(path_, std::string(500, 'o'));
    ScriptedController controller({Chunk(20)});
    ASSERT_EQ(Download(controller), kDownloadOk);
    EXPECT_EQ(FileBytes(), CertificateBytes(20));
}

TEST_F(DownloadTest, UnusableArgumentsAskNothing) {
    uint8_t* const callers = static_cast<uint8_t*>(HXAllocMem(4));
    block_ = callers;
    const std::string missing_directory = scratch_ / "missing/server_certificate.crt";
    EXPECT_EQ(HXKRVEKServerCertRetrieve(&block_, &length_, missing_directory.c_str()),
              kDownloadResourceFailure);
    EXPECT_FALSE(FileExists(missing_directory));
    // A directory cannot be the output file either.
    EXPECT_EQ(HXKRVEKServerCertRetrieve(&block_, &length_, scratch_.path().c_str()),
              kDownloadResourceFailure);
    EXPECT_EQ(HXKRVEKServerCertRetrieve(&block_, &length_, nullptr), kDownloadResourceFailure);
    EXPECT_EQ(HXKRVEKServerCertRetrieve(nullptr, &length_, path_.c_str()),
              kDownloadResourceFailure);
    EXPECT_EQ(HXKRVEKServerCertRetrieve(&block_, nullptr, path_.c_str()), kDownloadResourceFailure);
    EXPECT_TRUE(RecordedCalls().empty());
    EXPECT_EQ(block_, callers);
    EXPECT_EQ(length_, kLengthNotWritten);
    EXPECT_FALSE(FileExists(path_));
}

struct LimitCase {
    const char* name;
    uint16_t (*next_chunk)(uint32_t total);  // the controller's answer after `total` bytes
    int32_t expected;
    uint32_t received;     // bytes in the block and the file afterwards
    uint16_t last_offset;  // of the final request
};
std::ostream& operator<<(std::ostream& out, const LimitCase& c) {
    return out << c.name;
}

class DownloadLimitTest : public DownloadFixture,
                          public ::testing::WithParamInterface<LimitCase> {};

// The 16-bit total bounds the certificate: the download neither wraps its
// offset nor asks forever.
TEST_P(DownloadLimitTest, TotalStaysWithin16Bits) {
    const LimitCase& c = GetParam();
    uint32_t total = 0;
    ScriptedController controller([&c, &total](size_t index) {
        // 2428 requests reach any 16-bit total; a download still asking
        // well past that would ask forever.
        if (index > 2500) {
            ADD_FAILURE() << "still asking after " << index << " requests";
            return NoExchange();
        }
        const uint16_t chunk = c.next_chunk(total);
        total += chunk;
        return Chunk(chunk);
    });
    EXPECT_EQ(Download(controller), c.expected);
    ASSERT_FALSE(RecordedCalls().empty());
    EXPECT_EQ(RequestedOffset(RecordedCalls().back().request), c.last_offset);
    // Every request's offset is the running total, without wrapping.
    const std::vector<uint16_t> offsets = RequestedOffsets();
    for (size_t i = 1; i < offsets.size(); ++i) ASSERT_GT(offsets[i], offsets[i - 1]) << i;
    EXPECT_EQ(FileBytes(), CertificateBytes(c.received));
    EXPECT_EQ(BlockBytes(c.received), CertificateBytes(c.received));
    if (c.expected == kDownloadOk)
        EXPECT_EQ(length_, c.received);
    else
        EXPECT_EQ(length_, kLengthNotWritten);
}

// 65535 = 2421 * 27 + 6 * 28: the largest certificate, sent in chunks that all
// ask for more, so the download's last request is at offset 65535.
uint16_t FullChunksTo65535(uint32_t total) {
    return total < 65367 ? 27 : total < 65535 ? 28 : 0;
}

INSTANTIATE_TEST_SUITE_P(
    SixteenBits, DownloadLimitTest,
    ::testing::Values(
        // 2427 full chunks make 65529 bytes; one more would pass 65535.
        LimitCase{"EndlessFullChunks", [](uint32_t) -> uint16_t { return 27; }, kDownloadTooLong,
                  65529, 65529},
        LimitCase{"EndlessChunksOf28", [](uint32_t) -> uint16_t { return 28; }, kDownloadTooLong,
                  65520, 65520},
        LimitCase{"LargestCertificate",
                  [](uint32_t offset) -> uint16_t { return offset < 65529 ? 27 : 6; }, kDownloadOk,
                  65535, 65529},
        LimitCase{"OneByteTooMany",
                  [](uint32_t offset) -> uint16_t { return offset < 65529 ? 27 : 7; },
                  kDownloadTooLong, 65529, 65529},
        LimitCase{"LargestCertificateEndingEmpty", FullChunksTo65535, kDownloadOk, 65535, 65535},
        LimitCase{"MoreAfter65535",
                  [](uint32_t offset) -> uint16_t {
                      return offset < 65535 ? FullChunksTo65535(offset) : 1;
                  },
                  kDownloadTooLong, 65535, 65535}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
