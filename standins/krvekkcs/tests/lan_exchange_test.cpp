// The library in this process over LAN 2.0 to ipmi_sim: one session for the
// whole process, opened by the first command.
#include <freeipmi/freeipmi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller_helpers.h"
#include "krvekkcs.h"
#include "simulator/testing/simulated_controller.h"
#include "testkit/scratch_directory.h"

namespace krvekkcs::test {
namespace {

using vek::test::ControllerFaults;
using vek::test::ScratchDirectory;
using vek::test::SimulatedController;

// The library reads its settings once, when its session opens, and closes the
// session at exit; so the controller is started once for the process and
// stopped by an exit handler registered before the session exists, which
// runs after the library has closed its session.
struct ProcessController {
    ScratchDirectory directory;
    SimulatedController controller{directory.path()};
};
ProcessController* process_controller = nullptr;

void StopProcessController() {
    delete process_controller;
    process_controller = nullptr;
}

class LanExchange : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (process_controller != nullptr) return;
        process_controller = new ProcessController;
        std::atexit(&StopProcessController);
        for (const auto& [name, value] : process_controller->controller.LibraryEnvironment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    void TearDown() override { controller().ClearFaults(); }

    static SimulatedController& controller() { return process_controller->controller; }
};

TEST_F(LanExchange, GetDeviceIdAgreesWithIpmitool) {
    KrIpmiRecord record = Request(kNetFnApp, kGetDeviceId, {});
    ASSERT_NE(KRHIPMCommand(&record, &record), 0);

    const auto ipmitool = Ipmitool(controller(), {"0x06", "0x01"});
    ASSERT_EQ(ipmitool.exit_status, 0) << ipmitool.standard_error;
    std::vector<uint8_t> expected = {(kNetFnApp + 1) << 2, kGetDeviceId, 0x00};
    const std::vector<uint8_t> device_id = HexBytes(ipmitool.standard_output);
    ASSERT_FALSE(device_id.empty());
    expected.insert(expected.end(), device_id.begin(), device_id.end());
    EXPECT_EQ(ResponseBytes(record), expected);
}

TEST_F(LanExchange, HandsBackARefusalWithItsCompletionCode) {
    // Not a command of network function App: the controller answers 0xC1.
    KrIpmiRecord record = Request(kNetFnApp, 0xFE, {0x01, 0x02});
    ASSERT_NE(KRHIPMCommand(&record, &record), 0);
    EXPECT_EQ(ResponseBytes(record), (std::vector<uint8_t>{0x1C, 0xFE, 0xC1}));

    ControllerFaults faults;
    faults.unsupported_code = 0x03;
    controller().WriteFaults(faults);
    record = Request(kNetFnCertificate, kCertificateCommand,
                     SimulatedController::UploadRequest(4, 0, "test"), 7);
    ASSERT_NE(KRHIPMCommandRetry(&record, &record, 180), 0);
    EXPECT_EQ(record.data[2], 0x03);
}

TEST_F(LanExchange, CutsTheResponseToTheCallersCapacity) {
    KrIpmiRecord record = Request(kNetFnApp, kGetDeviceId, {}, 5);
    std::memset(record.data + 2, 0xEE, sizeof record.data - 2);
    ASSERT_NE(KRHIPMCommand(&record, &record), 0);
    EXPECT_EQ(record.response_data_length, 5u);
    EXPECT_EQ(record.data[2], 0x00);
    for (size_t i = 5; i < sizeof record.data; ++i) EXPECT_EQ(record.data[i], 0xEE) << i;
}

TEST_F(LanExchange, FillsASeparateResponseRecord) {
    const KrIpmiRecord request = Request(kNetFnApp, kGetDeviceId, {});
    const KrIpmiRecord request_before = request;
    KrIpmiRecord response{};
    ASSERT_NE(KRHIPMCommand(const_cast<KrIpmiRecord*>(&request), &response), 0);
    EXPECT_EQ(0, std::memcmp(&request, &request_before, sizeof request));
    EXPECT_GT(response.response_data_length, 3u);
    EXPECT_EQ(response.data[1], kGetDeviceId);
    EXPECT_EQ(response.data[2], 0x00);
}

TEST_F(LanExchange, CarriesADownloadChunk) {
    const std::string certificate(100, 'C');
    controller().ServeServerCertificate(certificate);
    KrIpmiRecord record = Request(kNetFnCertificate, kCertificateCommand,
                                  SimulatedController::DownloadRequest(27), 35);
    record.control_word = 0xFFFFFFFFu;
    ASSERT_NE(KRHIPMCommand(&record, &record), 0);
    ASSERT_EQ(record.data[2], 0x00);
    ASSERT_EQ(record.response_data_length, 34u);
    EXPECT_EQ(record.data[5] | record.data[6] << 8, 27);
    EXPECT_EQ(std::string(record.data + 7, record.data + 34), certificate.substr(27, 27));
    EXPECT_EQ(record.control_word, 0xFFFFFFFFu);
}

// A LAN 2.0 session of the test's own, held open while it lives.
class OtherSession {
  public:
    explicit OtherSession(const SimulatedController& controller) : context_(ipmi_ctx_create()) {
        std::string password = vek::test::ReadFile(controller.password_file().string());
        password = password.substr(0, password.find('\n'));
        const std::string host = "127.0.0.1:" + std::to_string(controller.port());
        opened_ = context_ != nullptr &&
                  ipmi_ctx_open_outofband_2_0(
                      context_, host.c_str(), controller.admin_user().c_str(), password.c_str(),
                      nullptr, 0, IPMI_PRIVILEGE_LEVEL_ADMIN, 3, 0, 0,
                      IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE,
                      IPMI_FLAGS_DEFAULT) == 0;
    }
    ~OtherSession() {
        if (context_ == nullptr) return;
        ipmi_ctx_close(context_);
        ipmi_ctx_destroy(context_);
    }
    bool opened() const { return opened_; }

  private:
    ipmi_ctx_t context_;
    bool opened_ = false;
};

uint8_t SessionHandle() {
    KrIpmiRecord record = Request(kNetFnApp, kGetSessionInfo, {0x00});
    if (KRHIPMCommand(&record, &record) == 0 || record.data[2] != 0x00) return 0;
    return record.data[3];
}

TEST_F(LanExchange, KeepsOneSessionForAllCommands) {
    const uint8_t first_handle = SessionHandle();
    ASSERT_NE(first_handle, 0);
    for (int i = 0; i < 10; ++i) {
        KrIpmiRecord record = Request(kNetFnApp, kGetDeviceId, {});
        ASSERT_NE(KRHIPMCommand(&record, &record), 0);
    }
    // Another session takes the lowest free slot: had the library given up
    // its session in between, its next one would get another handle.
    OtherSession other(controller());
    ASSERT_TRUE(other.opened());
    EXPECT_EQ(SessionHandle(), first_handle);
}

// How many busy answers (0xC0) the library sits out: KRHIPMCommandRetry sends
// up to retries + 1 times and hands back the last answer, KRHIPMCommand sends
// once. Behind the busy answers the controller refuses the probe text as no
// certificate (0xCC).
TEST_F(LanExchange, BusyAnswersAgainstTheRetryCount) {
    constexpr uint8_t kBusy = 0xC0;
    constexpr uint8_t kNotACertificate = 0xCC;
    constexpr int32_t kSingleCommand = -1;  // KRHIPMCommand instead of the retry variant
    struct BusyCase {
        const char* name;
        unsigned busy_count;
        int32_t retries;
        uint8_t completion_code;
    };
    const BusyCase cases[] = {
        {"three busy answers, 180 retries", 3, 180, kNotACertificate},
        {"as many busy answers as retries", 2, 2, kNotACertificate},
        {"one busy answer more than retries", 3, 2, kBusy},
        {"busy with no retries", 1, 0, kBusy},
        {"single command, busy", 1, kSingleCommand, kBusy},
        {"single command, not busy", 0, kSingleCommand, kNotACertificate},
    };
    for (const BusyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFaults faults;
        faults.busy_count = c.busy_count;
        controller().WriteFaults(faults);
        KrIpmiRecord record = Request(kNetFnCertificate, kCertificateCommand,
                                      SimulatedController::UploadRequest(4, 0, "test"), 7);
        const uint16_t exchanged = c.retries == kSingleCommand
                                       ? KRHIPMCommand(&record, &record)
                                       : KRHIPMCommandRetry(&record, &record, c.retries);
        ASSERT_NE(exchanged, 0);
        EXPECT_EQ(record.data[2], c.completion_code);
        controller().ClearFaults();
    }
}

TEST_F(LanExchange, RefusesAnUnservedRecordWithoutTouchingIt) {
    KrIpmiRecord record = Request(kNetFnApp, kGetDeviceId, {});
    record.responder_address = 0x22;
    const KrIpmiRecord before = record;
    EXPECT_EQ(KRHIPMCommand(&record, &record), 0);
    EXPECT_EQ(0, std::memcmp(&record, &before, sizeof record));
}

}  // namespace
}  // namespace krvekkcs::test
