// The session's rules through a scripted link: a controller that never
// answered is not waited for again, one that did answer is reached again
// after a time-out, and without a device node nothing is tried at all.
#include "session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "record_builders.h"
#include "test_doubles.h"
#include "testing/log_receiver.h"
#include "testkit/scratch_directory.h"

namespace krvekkcs::test {
namespace {

using standin_log::testing::LogReceiver;

// Plays back scripted open outcomes and send results, and counts the calls.
class ScriptedLink final : public ControllerLink {
  public:
    OpenOutcome OpenInBand(const std::string& device_path) override {
        opened_devices.push_back(device_path);
        return NextOpen();
    }
    OpenOutcome OpenLan(const LanSettings&, const std::string&) override { return NextOpen(); }
    bool IsOpen() const override { return open_; }
    ExchangeResult Send(const CommandRequest&) override {
        ++sends;
        if (clock != nullptr) clock->Advance(send_duration);
        ExchangeResult result = sends_script.empty() ? Answer(0x01, 0x00) : sends_script.front();
        if (sends_script.size() > 1) sends_script.pop_front();
        // A LAN session that timed out is closed by the link itself.
        if (result.status == ExchangeStatus::TimedOut && close_on_time_out) open_ = false;
        return result;
    }
    void Close() override { open_ = false; }
    void Abandon() override { open_ = false; }

    int opens = 0;
    int sends = 0;
    std::vector<std::string> opened_devices;
    std::deque<OpenOutcome> opens_script;
    std::deque<ExchangeResult> sends_script;  // the last one repeats
    bool close_on_time_out = true;
    FakeClock* clock = nullptr;
    std::chrono::milliseconds send_duration{};

  private:
    OpenOutcome NextOpen() {
        ++opens;
        OpenOutcome outcome = opens_script.empty() ? OpenOutcome::Opened : opens_script.front();
        if (!opens_script.empty()) opens_script.pop_front();
        open_ = outcome == OpenOutcome::Opened;
        return outcome;
    }
    bool open_ = false;
};

const char* const kSettingNames[] = {
    "KRVEKKCS_INTERFACE",         "KRVEKKCS_LAN_HOST",         "KRVEKKCS_LAN_USER",
    "KRVEKKCS_LAN_PASSWORD_FILE", "KRVEKKCS_LAN_CIPHER_SUITE", "KRVEKKCS_LAN_SESSION_TIMEOUT_MS",
};

class SessionTest : public ::testing::Test {
  protected:
    SessionTest() {
        for (const char* name : kSettingNames) ::unsetenv(name);
    }
    ~SessionTest() override {
        for (const char* name : kSettingNames) ::unsetenv(name);
    }

    void UseLan() {
        ::setenv("KRVEKKCS_INTERFACE", "lan", 1);
        ::setenv("KRVEKKCS_LAN_HOST", "127.0.0.1:9", 1);
    }

    // A session over `link_`, looking for its device node at `device_nodes`.
    Session& MakeSession(std::vector<std::string> device_nodes = {}) {
        auto link = std::make_unique<ScriptedLink>();
        link_ = link.get();
        session_ = std::make_unique<Session>(std::move(link), std::move(device_nodes));
        return *session_;
    }

    // The probe's chunk through the whole command path, re-sent up to 180 times.
    uint16_t SendProbeChunk(Session& session, FakeClock& clock) {
        KrIpmiRecord record =
            Request(kNetFnCertificate, kCertificateCommand, UploadChunkData(4, 0, "test"), 7);
        const RetryTiming timing{std::chrono::milliseconds(100), session.RetryBound()};
        return ServeCommand(&record, &record, 180, session, timing, clock);
    }

    static CommandRequest GetDeviceId() {
        return *ParseRequest(Request(kNetFnApp, kGetDeviceId, {}));
    }

    vek::test::ScratchDirectory scratch_;
    LogReceiver log_;
    ScriptedLink* link_ = nullptr;
    std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, AFirstOpenThatFailsIsNotTriedAgain) {
    struct Case {
        const char* name;
        OpenOutcome first_open;
        bool lan;
    };
    const Case cases[] = {
        {"LAN session timed out", OpenOutcome::TimedOut, true},
        {"LAN session refused", OpenOutcome::Refused, true},
        {"in-band device refused", OpenOutcome::Refused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lan) UseLan();
        Session& session = MakeSession({"/dev/null"});  // a character device, as the driver's is
        link_->opens_script = {c.first_open, OpenOutcome::Opened};
        FakeClock clock;
        EXPECT_EQ(SendProbeChunk(session, clock), kStatusNotCompleted);
        EXPECT_EQ(SendProbeChunk(session, clock), kStatusNotCompleted);
        EXPECT_EQ(link_->opens, 1);
        EXPECT_EQ(link_->sends, 0);
        EXPECT_TRUE(clock.pauses.empty()) << "waited for a re-send";
        ::unsetenv("KRVEKKCS_INTERFACE");
    }
    const auto texts = log_.Texts("krvekkcs");
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "controller has not answered this process; later commands fail at once"),
              3);
}

TEST_F(SessionTest, WithoutADeviceNodeNothingIsTried) {
    vek::test::WriteFile(scratch_ / "not-a-device", "");
    for (const char* interface_name : {"", "inband", "openipmi"}) {
        SCOPED_TRACE(interface_name);
        ::setenv("KRVEKKCS_INTERFACE", interface_name, 1);
        Session& session = MakeSession({scratch_ / "ipmi0", scratch_ / "not-a-device"});
        FakeClock clock;
        EXPECT_EQ(SendProbeChunk(session, clock), kStatusNotCompleted);
        EXPECT_EQ(SendProbeChunk(session, clock), kStatusNotCompleted);
        EXPECT_EQ(link_->opens, 0);
        EXPECT_EQ(link_->sends, 0);
        EXPECT_TRUE(clock.pauses.empty());
    }
    const auto texts = log_.Texts("krvekkcs");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "no /dev/ipmi0: load ipmi_si and ipmi_devintf");
}

TEST_F(SessionTest, TakesTheFirstDeviceNodeThatExists) {
    Session& session = MakeSession({scratch_ / "ipmi0", "/dev/null", "/dev/zero"});
    EXPECT_EQ(session.Exchange(GetDeviceId()).status, ExchangeStatus::Completed);
    EXPECT_EQ(link_->opened_devices, std::vector<std::string>{"/dev/null"});
}

TEST_F(SessionTest, UnusableSettingsAreNotReadAgain) {
    ::setenv("KRVEKKCS_INTERFACE", "kcs", 1);
    Session& session = MakeSession({"/dev/null"});
    EXPECT_EQ(session.Exchange(GetDeviceId()).status, ExchangeStatus::Failed);
    ::setenv("KRVEKKCS_INTERFACE", "inband", 1);
    EXPECT_EQ(session.Exchange(GetDeviceId()).status, ExchangeStatus::Failed);
    EXPECT_EQ(link_->opens, 0);
    const auto texts = log_.Texts("krvekkcs");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "setting KRVEKKCS_INTERFACE refused: not inband or lan");
}

// A controller that answered once and then stalled: the session that timed
// out is opened again, also when the first new try times out too.
TEST_F(SessionTest, AnAnsweredControllerIsReachedAgainAfterATimeOut) {
    UseLan();
    Session& session = MakeSession();
    link_->opens_script = {OpenOutcome::Opened, OpenOutcome::TimedOut, OpenOutcome::Opened};
    link_->sends_script = {Answer(kGetDeviceId, 0x00), NoAnswer(ExchangeStatus::TimedOut),
                           Answer(kCertificateCommand, 0x00)};
    EXPECT_EQ(session.Exchange(GetDeviceId()).status, ExchangeStatus::Completed);
    FakeClock clock;
    EXPECT_EQ(SendProbeChunk(session, clock), kStatusCompleted);
    EXPECT_EQ(link_->opens, 3);
    EXPECT_EQ(link_->sends, 3);
    EXPECT_EQ(clock.pauses.size(), 2u);
    const auto texts = log_.Texts("krvekkcs");
    EXPECT_EQ(texts, (std::vector<std::string>{"command netfn 0x30 cmd 0xDB: time-out, retry 1",
                                               "command netfn 0x30 cmd 0xDB: time-out, retry 2"}));
}

// In-band, a driver that stays busy holds one command for about 5 s, not 30 s.
TEST_F(SessionTest, InBandRetriesStopAfterFiveSeconds) {
    Session& session = MakeSession({"/dev/null"});
    EXPECT_EQ(session.RetryBound(), std::chrono::milliseconds(5000));
    FakeClock clock;
    link_->clock = &clock;
    link_->send_duration = std::chrono::milliseconds(400);
    link_->close_on_time_out = false;
    link_->sends_script = {Answer(kGetDeviceId, 0x00), NoAnswer(ExchangeStatus::TimedOut)};
    EXPECT_EQ(session.Exchange(GetDeviceId()).status, ExchangeStatus::Completed);
    const auto started = clock.Elapsed();
    EXPECT_EQ(SendProbeChunk(session, clock), kStatusNotCompleted);
    EXPECT_LE(clock.Elapsed() - started, std::chrono::milliseconds(5000 + 400));
    EXPECT_EQ(link_->sends, 1 + 10);  // every 500 ms: 400 ms of try and 100 ms of pause
    const auto texts = log_.Texts("krvekkcs");
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts.back(),
              "command netfn 0x30 cmd 0xDB: still no answer after 9 retries; giving up");

    UseLan();
    EXPECT_EQ(MakeSession().RetryBound(), std::chrono::milliseconds(30000));
}

TEST_F(SessionTest, RetriesOnBusyAreLoggedWithTheirCount) {
    Session& session = MakeSession({"/dev/null"});
    link_->sends_script = {Answer(kCertificateCommand, 0xC0)};
    FakeClock clock;
    KrIpmiRecord record =
        Request(kNetFnCertificate, kCertificateCommand, UploadChunkData(4, 0, "test"), 7);
    const RetryTiming timing{std::chrono::milliseconds(100), session.RetryBound()};
    EXPECT_EQ(ServeCommand(&record, &record, 2, session, timing, clock), kStatusCompleted);
    EXPECT_EQ(record.data[2], 0xC0);
    EXPECT_EQ(log_.Texts("krvekkcs"),
              (std::vector<std::string>{
                  "command netfn 0x30 cmd 0xDB: busy, retry 1",
                  "command netfn 0x30 cmd 0xDB: busy, retry 2",
                  "command netfn 0x30 cmd 0xDB: still busy after 2 retries; giving up"}));
}

}  // namespace
}  // namespace krvekkcs::test
