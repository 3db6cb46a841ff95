// The download through the real IPMI command library over LAN 2.0 from the
// simulated controller: the file, the block, the certificate served and
// ipmitool's download of it all hold the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "platform/host_support_library.h"
#include "simulator/testing/simulated_controller.h"
#include "support/certificate_helpers.h"
#include "testkit/child_process.h"
#include "testkit/scratch_directory.h"
#include "transfer/transfer.h"

namespace vek::test {
namespace {

constexpr uint32_t kLengthNotWritten = 0xA5A5A5A5u;

// Bytes of every value, zeros included, so nothing text-only gets by.
std::string BinaryCertificate(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 97 + 13) & 0xFF);
    return bytes;
}

class ControllerDownloadTest : public ::testing::Test {
  protected:
    // The library reads its settings and opens its one session once per
    // process, so each download runs in a child of its own with the
    // controller's settings, as a run of the tool would. The child brings
    // back the result, the length, and the block: `length` bytes of it, or,
    // when the length is not reported, `bytes_of_block` bytes.
    int32_t Download(size_t bytes_of_block = 0) {
        const std::string answer =
            RunInChild(controller_.LibraryEnvironment(), [&]() -> std::string {
                uint8_t* block = nullptr;
                uint32_t length = kLengthNotWritten;
                const int32_t result = HXKRVEKServerCertRetrieve(&block, &length, path_.c_str());
                const size_t kept = length != kLengthNotWritten ? length : bytes_of_block;
                std::string reply(reinterpret_cast<const char*>(&result), sizeof result);
                reply.append(reinterpret_cast<const char*>(&length), sizeof length);
                reply += block != nullptr ? '1' : '0';
                if (block != nullptr) reply.append(reinterpret_cast<const char*>(block), kept);
                HXFreeMem(block);
                return reply;
            });
        int32_t result = 0;
        constexpr size_t kHeader = sizeof result + sizeof length_ + 1;
        if (answer.size() < kHeader) {
            ADD_FAILURE() << "the download's child sent " << answer.size() << " bytes";
            return -1;
        }
        std::memcpy(&result, answer.data(), sizeof result);
        std::memcpy(&length_, answer.data() + sizeof result, sizeof length_);
        if (answer[kHeader - 1] == '1')
            block_ = answer.substr(kHeader);
        else
            block_.reset();
        return result;
    }
    std::string Block(size_t count) const { return block_ ? block_->substr(0, count) : ""; }

    // Downloads what the controller serves and checks that the tool and
    // ipmitool both got exactly `served`.
    void ExpectWholeDownload(const std::string& served) {
        controller_.ServeServerCertificate(served);
        ASSERT_EQ(Download(), kDownloadOk) << controller_.Log();
        ASSERT_EQ(length_, served.size());
        ASSERT_TRUE(block_.has_value());
        EXPECT_EQ(Block(length_), served);
        EXPECT_EQ(ReadFile(path_), served);
        RawCommandResult failure;
        const std::optional<std::string> theirs = controller_.DownloadWithIpmitool(&failure);
        ASSERT_TRUE(theirs.has_value()) << failure.output;
        EXPECT_EQ(*theirs, served);
    }

    ScratchDirectory scratch_;
    SimulatedController controller_{scratch_.path()};
    std::string path_ = scratch_ / "downloaded_server_certificate.crt";
    std::optional<std::string> block_;  // none: the library handed back a null block
    uint32_t length_ = kLengthNotWritten;
};

class ControllerDownloadSizeTest : public ControllerDownloadTest,
                                   public ::testing::WithParamInterface<size_t> {};

// Around the 27-byte chunk: one short chunk, the largest single chunk, a
// multiple of 27 (which ends with an empty answer), and one byte past it.
TEST_P(ControllerDownloadSizeTest, EveryByteArrives) {
    ExpectWholeDownload(BinaryCertificate(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(ChunkBoundaries, ControllerDownloadSizeTest,
                         ::testing::Values(1, 26, 27, 28, 54, 59));

TEST_F(ControllerDownloadTest, CertificateChainOfSeveralKilobytes) {
    const std::string dir = scratch_.path();
    const std::string quiet = " 2>/dev/null";
    const std::string make_chain =
        "cd '" + dir + "' && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=download-root -days 2 "
        "-addext basicConstraints=critical,CA:TRUE -keyout root.key -out root.pem" +
        quiet + " && " +
        "openssl req -newkey rsa:2048 -nodes -subj /CN=download-intermediate -keyout "
        "intermediate.key "
        "-out intermediate.csr" +
        quiet + " && " +
        "printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext && "
        "openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -CAcreateserial -days "
        "2 "
        "-extfile ca.ext -out intermediate.pem" +
        quiet + " && " +
        "openssl req -newkey rsa:2048 -nodes -subj /CN=bmc.download.test -keyout server.key "
        "-out server.csr" +
        quiet + " && " +
        "openssl x509 -req -in server.csr -CA intermediate.pem -CAkey intermediate.key "
        "-CAcreateserial "
        "-days 2 -out server.pem" +
        quiet + " && " +
        "openssl verify -CAfile root.pem -untrusted intermediate.pem server.pem >/dev/null && "
        "cat server.pem intermediate.pem root.pem";
    std::string chain;
    ASSERT_EQ(RunShell(make_chain, &chain), 0) << chain;
    ASSERT_GT(chain.size(), 3000u);
    ExpectWholeDownload(chain);
    // What arrived is still the chain that verifies.
    EXPECT_EQ(RunShell("cd '" + dir + "' && openssl verify -CAfile root.pem -untrusted '" + path_ +
                       "' '" + path_ + "' >/dev/null 2>&1"),
              0);
}

struct RefusalCase {
    const char* name;
    ControllerFaults faults;
    int32_t expected;
    size_t received;  // bytes in the block and the file afterwards
};
std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
    return out << c.name;
}

ControllerFaults RefuseAt(uint16_t offset, uint8_t code) {
    ControllerFaults faults;
    faults.download_refuse_offset = offset;
    faults.download_refuse_code = code;
    return faults;
}

ControllerFaults Unsupported(uint8_t code) {
    ControllerFaults faults;
    faults.unsupported_code = code;
    return faults;
}

class ControllerRefusalTest : public ControllerDownloadTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

// The completion code comes back untranslated; the file and the block keep
// what arrived before it, and ipmitool meets the same refusal.
TEST_P(ControllerRefusalTest, EndsWithTheControllersCode) {
    const RefusalCase& c = GetParam();
    const std::string served = BinaryCertificate(100);
    controller_.ServeServerCertificate(served);
    controller_.WriteFaults(c.faults);
    EXPECT_EQ(Download(c.received), c.expected) << controller_.Log();
    EXPECT_EQ(length_, kLengthNotWritten);
    EXPECT_EQ(ReadFile(path_), served.substr(0, c.received));
    if (c.received == 0)
        EXPECT_FALSE(block_.has_value());
    else
        EXPECT_EQ(Block(c.received), served.substr(0, c.received));

    RawCommandResult failure;
    EXPECT_FALSE(controller_.DownloadWithIpmitool(&failure).has_value());
    EXPECT_TRUE(failure.exchanged) << failure.output;
    EXPECT_EQ(failure.completion_code, static_cast<uint8_t>(c.expected)) << failure.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ControllerRefusalTest,
    ::testing::Values(RefusalCase{"SecondRequest", RefuseAt(27, 0xD4), 0xD4, 27},
                      RefusalCase{"FourthRequest", RefuseAt(81, 0xC0), 0xC0, 81},
                      RefusalCase{"UnsupportedC1", Unsupported(0xC1), 193, 0},
                      RefusalCase{"Unsupported03", Unsupported(0x03), 3, 0}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The controller serves it whole, but the 16-bit offset cannot reach past
// 65535: the download stops at the last full chunk that fits.
TEST_F(ControllerDownloadTest, CertificateLongerThan65535IsRefused) {
    const std::string served = BinaryCertificate(70000);
    controller_.ServeServerCertificate(served);
    EXPECT_EQ(Download(65529), kDownloadTooLong) << controller_.Log();
    EXPECT_EQ(length_, kLengthNotWritten);
    EXPECT_EQ(ReadFile(path_), served.substr(0, 65529));
    EXPECT_EQ(Block(65529), served.substr(0, 65529));
}

TEST_F(ControllerDownloadTest, NothingServedIsTheControllersCode) {
    // No certificate file at all: the controller answers "data not present".
    EXPECT_EQ(Download(), 0xCB) << controller_.Log();
    EXPECT_FALSE(block_.has_value());
    EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(ControllerDownloadTest, EmptyCertificateIsNoCertificate) {
    controller_.ServeServerCertificate("");
    EXPECT_EQ(Download(), kDownloadNoCertificate) << controller_.Log();
    EXPECT_FALSE(block_.has_value());
    EXPECT_EQ(length_, kLengthNotWritten);
    EXPECT_TRUE(FileExists(path_));
    EXPECT_EQ(ReadFile(path_), "");
}

}  // namespace
}  // namespace vek::test
