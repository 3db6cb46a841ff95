// The upload through the real IPMI command library and ipmitool sending the
// same certificate leave the same text in the controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator/testing/simulated_controller.h"
#include "support/certificate_helpers.h"
#include "testkit/child_process.h"
#include "testkit/scratch_directory.h"
#include "transfer/transfer.h"

namespace vek::test {
namespace {

// HXKRVEKClientCertDispatch of `text` in a child process with the
// controller's settings: the library reads them and opens its session once
// per process, as in a run of the tool.
int32_t Dispatch(const SimulatedController& controller, const std::string& text) {
    const std::string answer = RunInChild(controller.LibraryEnvironment(), [&] {
        const int32_t result = HXKRVEKClientCertDispatch(
            reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
        return std::string(reinterpret_cast<const char*>(&result), sizeof result);
    });
    int32_t result = -1;
    if (answer.size() == sizeof result) std::memcpy(&result, answer.data(), sizeof result);
    return result;
}

TEST(UploadCrossCheckTest, IpmitoolAndTheToolStoreTheSameText) {
    ScratchDirectory scratch;
    SimulatedController controller(scratch.path());

    std::string pem;
    const std::string key = scratch / "key.pem";
    ASSERT_EQ(
        RunShell(
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=cross-check -days 1 -keyout '" +
                key + "' 2>/dev/null",
            &pem),
        0);
    ASSERT_GT(pem.size(), 1000u);

    ASSERT_EQ(Dispatch(controller, pem), kUploadOk) << controller.Log();
    const std::string ours = controller.StoredCertificate().value_or("");

    std::remove(controller.stored_certificate_path().c_str());
    const RawCommandResult answer = controller.UploadWithIpmitool(pem);
    ASSERT_TRUE(answer.exchanged) << answer.output;
    EXPECT_EQ(answer.completion_code, 0) << answer.output;
    const std::string theirs = controller.StoredCertificate().value_or("");

    EXPECT_EQ(ours, pem);
    EXPECT_EQ(theirs, pem);
}

TEST(UploadCrossCheckTest, ProbeIsRefusedButNotAsUnsupported) {
    ScratchDirectory scratch;
    SimulatedController controller(scratch.path());
    const int32_t result = Dispatch(controller, "test");
    // The controller takes the command but refuses "test" as not a
    // certificate (invalid data field), and the upload passes the code on.
    constexpr int32_t kInvalidDataField = 0xCC;
    EXPECT_EQ(result, kInvalidDataField);
    EXPECT_FALSE(controller.StoredCertificate().has_value());
}

}  // namespace
}  // namespace vek::test
