// The download's use of the support library's blocks, with a host support
// double in place of libkrsupt: the block is grown to exactly the running
// total, and a failing re-allocation or a failing output file releases it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/host_support_library.h"
#include "support/failing_host_support.h"
#include "transfer/scripted_download.h"
#include "transfer/transfer.h"

namespace vek::test {
namespace {

class DownloadAllocationTest : public DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        ResetHostSupport();
        live_before_ = LiveBlockCount();
    }
    void TearDown() override {
        DownloadFixture::TearDown();  // releases the caller's block
        EXPECT_EQ(LiveBlockCount(), live_before_) << "a block was lost";
        EXPECT_EQ(NullReleaseCount(), 0u) << "HXFreeMem was handed a null block";
    }

  private:
    size_t live_before_ = 0;
};

TEST_F(DownloadAllocationTest, BlockGrowsToExactlyTheRunningTotal) {
    ScriptedController controller({Chunk(27), Chunk(28), Chunk(27), Chunk(4)});
    ASSERT_EQ(Download(controller), kDownloadOk);
    EXPECT_EQ(ReAllocationSizes(), (std::vector<uint32_t>{27, 55, 82, 86}));
    EXPECT_EQ(LiveBlockSize(block_), 86u);
    EXPECT_EQ(BlockBytes(86), CertificateBytes(86));
}

TEST_F(DownloadAllocationTest, CallersBlockIsShrunkToTheCertificate) {
    block_ = static_cast<uint8_t*>(HXAllocMem(500));
    ASSERT_NE(block_, nullptr);
    ScriptedController controller({Chunk(27), Chunk(0)});
    ASSERT_EQ(Download(controller), kDownloadOk);
    EXPECT_EQ(ReAllocationSizes(), (std::vector<uint32_t>{27}));
    EXPECT_EQ(LiveBlockSize(block_), 27u);
    EXPECT_EQ(BlockBytes(27), CertificateBytes(27));
}

struct GrowFailureCase {
    const char* name;
    bool callers_block;  // a block passed in, rather than null
    size_t failing_reallocation;
};
std::ostream& operator<<(std::ostream& out, const GrowFailureCase& c) {
    return out << c.name;
}

class DownloadGrowFailureTest : public DownloadAllocationTest,
                                public ::testing::WithParamInterface<GrowFailureCase> {};

// The old block is released, the caller's pointer ends up null, the file is
// closed with the chunks written before.
TEST_P(DownloadGrowFailureTest, ReleasesTheBlock) {
    const GrowFailureCase& c = GetParam();
    if (c.callers_block) block_ = static_cast<uint8_t*>(HXAllocMem(40));
    FailReAllocationAt(c.failing_reallocation);
    ScriptedController controller({Chunk(27), Chunk(27), Chunk(27), Chunk(3)});
    EXPECT_EQ(Download(controller), kDownloadResourceFailure);
    EXPECT_EQ(block_, nullptr);
    EXPECT_EQ(length_, kLengthNotWritten);
    EXPECT_EQ(RecordedCalls().size(), c.failing_reallocation + 1);
    EXPECT_EQ(FileBytes(), CertificateBytes(27 * c.failing_reallocation));
}

INSTANTIATE_TEST_SUITE_P(Growing, DownloadGrowFailureTest,
                         ::testing::Values(GrowFailureCase{"FirstChunkIntoNull", false, 0},
                                           GrowFailureCase{"FirstChunkIntoCallersBlock", true, 0},
                                           GrowFailureCase{"ThirdChunk", false, 2},
                                           GrowFailureCase{"LastChunkIntoCallersBlock", true, 3}),
                         [](const ::testing::TestParamInfo<GrowFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// A full disk: the bytes cannot reach the file, so the download does not
// report a certificate that the file does not hold.
TEST_F(DownloadAllocationTest, OutputThatCannotBeWrittenIsAResourceFailure) {
    path_ = "/dev/full";
    ScriptedController controller({Chunk(27), Chunk(5)});
    EXPECT_EQ(Download(controller), kDownloadResourceFailure);
    EXPECT_EQ(block_, nullptr);
    EXPECT_EQ(length_, kLengthNotWritten);
}

}  // namespace
}  // namespace vek::test
