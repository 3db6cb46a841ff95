// The session's rules through a scripted link: a controller that never
// answered is not waited for again (and the log says why), one that did
// answer is reached again after a time-out, one that falls silent holds the
// run for one window only, and without a device node nothing is tried at all.
#include "session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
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
    OpenOutcome OpenLan(const LanSettings& lan, const std::string&) override {
        session_timeouts.push_back(std::chrono::milliseconds(lan.session_timeout_ms));
        return NextOpen();
    }
    bool IsOpen() const override { return open_; }
    ExchangeResult Send(const CommandRequest&) override {
        ++sends;
        ExchangeResult result = sends_script.empty() ? Answer(0x01, 0x00) : sends_script.front();
        if (sends_script.size() > 1) sends_script.pop_front();
        // libfreeipmi waits for a LAN answer for the session's whole time-out.
        const bool waits_whole_time_out = result.status == ExchangeStatus::TimedOut &&
                                          time_out_takes_session_time_out &&
                                          !session_timeouts.empty();
        if (clock != nullptr)
            clock->Advance(waits_whole_time_out ? session_timeouts.back() : send_duration);
        // A LAN session that timed out is closed by the link itself.
        if (result.status == ExchangeStatus::TimedOut && close_on_time_out) open_ = false;
        return result;
    }
    void Close() override { open_ = false; }
    void Abandon() override { open_ = false; }

    int opens = 0;
    int sends = 0;
    std::vector<std::string> opened_devices;
    std::vector<std::chrono::milliseconds> session_timeouts;  // of each LAN open
    std::deque<OpenOutcome> opens_script;
    std::deque<ExchangeResult> sends_script;  // the last one repeats
    bool close_on_time_out = true;
    bool time_out_takes_session_time_out = false;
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

    // The probe's chunk through the whole command path, re-sent up to 180
    // times, as the library's exported functions send it.
    uint16_t SendProbeChunk(Session& session, FakeClock& clock) {
        KrIpmiRecord record =
            Request(kNetFnCertificate, kCertificateCommand, UploadChunkData(4, 0, "test"), 7);
        const RetryTiming timing{std::chrono::milliseconds(100), session.RetryBound()};
        return ServeCommand(&record, &record, 180, session, timing, clock, &session.Silence());
    }

    // The lines logged since `seen` of them were read.
    std::vector<std::string> NewLines(size_t& seen) {
        const auto texts = log_.Texts("krvekkcs");
        std::vector<std::string> fresh(texts.begin() + static_cast<std::ptrdiff_t>(seen),
                                       texts.end());
        seen = texts.size();
        return fresh;
    }

    static CommandRequest GetDeviceId() {
        return *ParseRequest(Request(kNetFnApp, kGetDeviceId, {}));
    }

    vek::test::ScratchDirectory scratch_;
    LogReceiver log_;
    ScriptedLink* link_ = nullptr;
    std::unique_ptr<Session> session_;
};

// Whatever stopped the first open, later commands fail at once; the line
// says whether the controller was asked at all, refused, or never answered,
// and so does errno, for this command and every later one.
TEST_F(SessionTest, AFirstOpenThatFailsIsNotTriedAgain) {
    const std::string missing_password_file = scratch_ / "missing";
    struct Case {
        const char* name;
        OpenOutcome first_open;
        bool lan;
        const char* password_file;
        int opens;
        std::string line;
        int error;  // errno after each command
    };
    const Case cases[] = {
        {"LAN session timed out", OpenOutcome::TimedOut, true, nullptr, 1,
         "controller has not answered this process; later commands fail at once", ETIMEDOUT},
        {"LAN session refused", OpenOutcome::Refused, true, nullptr, 1,
         "controller refused the session; later commands fail at once", ECONNREFUSED},
        {"LAN session not started", OpenOutcome::NotAsked, true, nullptr, 1,
         "controller not asked: the LAN session could not be started; later commands fail at "
         "once",
         ENODEV},
        {"password file missing", OpenOutcome::Opened, true, missing_password_file.c_str(), 0,
         "controller not asked: the password file cannot be used; later commands fail at once",
         ENODEV},
        {"in-band device cannot be opened", OpenOutcome::NotAsked, false, nullptr, 1,
         "controller not asked: /dev/null cannot be opened; later commands fail at once", ENODEV},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lan) UseLan();
        if (c.password_file != nullptr) ::setenv("KRVEKKCS_LAN_PASSWORD_FILE", c.password_file, 1);
        Session& session = MakeSession({"/dev/null"});  // a character device, as the driver's is
        link_->opens_script = {c.first_open, OpenOutcome::Opened};
        FakeClock clock;
        for (int command = 0; command < 2; ++command) {
            errno = 0;
            EXPECT_EQ(SendProbeChunk(session, clock), kStatusNotCompleted);
            EXPECT_EQ(errno, c.error) << "command " << command;
        }
        EXPECT_EQ(link_->opens, c.opens);
        EXPECT_EQ(link_->sends, 0);
        EXPECT_TRUE(clock.pauses.empty()) << "waited for a re-send";
        const auto lines = NewLines(seen);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
        for (const char* name : kSettingNames) ::unsetenv(name);
    }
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
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "no /dev/ipmi0: load ipmi_si (or ipmi_ssif) and ipmi_devintf");
    EXPECT_EQ(texts[1], "controller not asked: no IPMI device node; later commands fail at once");
}

TEST_F(SessionTest, TakesTheFirstDeviceNodeThatExists) {
    Session& session = MakeSession({scratch_ / "ipmi0", "/dev/null", "/dev/zero"});
    EXPECT_EQ(session.Exchange(GetDeviceId(), kLanRetryBound).status, ExchangeStatus::Completed);
    EXPECT_EQ(link_->opened_devices, std::vector<std::string>{"/dev/null"});
}

TEST_F(SessionTest, UnusableSettingsAreNotReadAgain) {
    ::setenv("KRVEKKCS_INTERFACE", "kcs", 1);
    Session& session = MakeSession({"/dev/null"});
    EXPECT_EQ(session.Exchange(GetDeviceId(), kLanRetryBound).status, ExchangeStatus::Failed);
    ::setenv("KRVEKKCS_INTERFACE", "inband", 1);
    EXPECT_EQ(session.Exchange(GetDeviceId(), kLanRetryBound).status, ExchangeStatus::Failed);
    EXPECT_EQ(link_->opens, 0);
    const auto texts = log_.Texts("krvekkcs");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "setting KRVEKKCS_INTERFACE refused: not inband or lan",
                         "controller not asked: the settings cannot be used; later commands fail "
                         "at once"}));
}

// A controller that answered once and then stalled: the session that timed
// out is opened again, also when the first new try times out too.
TEST_F(SessionTest, AnAnsweredControllerIsReachedAgainAfterATimeOut) {
    UseLan();
    Session& session = MakeSession();
    link_->opens_script = {OpenOutcome::Opened, OpenOutcome::TimedOut, OpenOutcome::Opened};
    link_->sends_script = {Answer(kGetDeviceId, 0x00), NoAnswer(ExchangeStatus::TimedOut),
                           Answer(kCertificateCommand, 0x00)};
    EXPECT_EQ(session.Exchange(GetDeviceId(), kLanRetryBound).status, ExchangeStatus::Completed);
    FakeClock clock;
    EXPECT_EQ(SendProbeChunk(session, clock), kStatusCompleted);
    EXPECT_EQ(link_->opens, 3);
    EXPECT_EQ(link_->sends, 3);
    EXPECT_EQ(clock.pauses.size(), 2u);
    const auto texts = log_.Texts("krvekkcs");
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "command netfn 0x30 cmd 0xDB: answered after 2 retries in 0.2 s "
                         "(time-out)"}));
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
    EXPECT_EQ(session.Exchange(GetDeviceId(), kLanRetryBound).status, ExchangeStatus::Completed);
    const auto started = clock.Elapsed();
    EXPECT_EQ(SendProbeChunk(session, clock), kStatusNotCompleted);
    EXPECT_LE(clock.Elapsed() - started, std::chrono::milliseconds(5000 + 400));
    EXPECT_EQ(link_->sends, 1 + 10);  // every 500 ms: 400 ms of try and 100 ms of pause
    EXPECT_EQ(log_.Texts("krvekkcs"),
              std::vector<std::string>{
                  "command netfn 0x30 cmd 0xDB: no answer after 9 retries in 4.9 s; giving up"});

    UseLan();
    EXPECT_EQ(MakeSession().RetryBound(), std::chrono::milliseconds(30000));
}

// However many re-sends a command took, it leaves one line: how many, over
// how long, and how it ended.
TEST_F(SessionTest, ACommandSentAgainLeavesOneLine) {
    const ExchangeResult busy = Answer(kCertificateCommand, 0xC0);
    const ExchangeResult accepted = Answer(kCertificateCommand, 0x00);
    const ExchangeResult time_out = NoAnswer(ExchangeStatus::TimedOut);
    struct Case {
        const char* name;
        std::deque<ExchangeResult> sends;  // the last one repeats
        int32_t retries;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"answered at once", {accepted}, 180, {}},
        {"busy to the end of the window",
         {busy},
         180,
         {"command netfn 0x30 cmd 0xDB: still busy after 49 retries in 4.9 s; giving up"}},
        {"busy to the end of the retries",
         {busy},
         2,
         {"command netfn 0x30 cmd 0xDB: still busy after 2 retries in 0.2 s; giving up"}},
        {"busy, then accepted",
         {busy, busy, busy, accepted},
         180,
         {"command netfn 0x30 cmd 0xDB: answered after 3 retries in 0.3 s (busy)"}},
        {"busy and a time-out, then accepted",
         {busy, time_out, accepted},
         180,
         {"command netfn 0x30 cmd 0xDB: answered after 2 retries in 0.2 s (busy, time-out)"}},
        {"busy with no retries: the answer is the caller's", {busy}, 0, {}},
        {"a time-out with no retries",
         {time_out},
         0,
         {"command netfn 0x30 cmd 0xDB: no answer after 0 retries in 0.0 s; giving up"}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session& session = MakeSession({"/dev/null"});
        link_->sends_script = c.sends;
        link_->close_on_time_out = false;
        FakeClock clock;
        KrIpmiRecord record =
            Request(kNetFnCertificate, kCertificateCommand, UploadChunkData(4, 0, "test"), 7);
        const RetryTiming timing{std::chrono::milliseconds(100), session.RetryBound()};
        ServeCommand(&record, &record, c.retries, session, timing, clock, &session.Silence());
        EXPECT_EQ(NewLines(seen), c.lines);
    }
}

// Sessions open, but the certificate command is never answered: the first
// command holds the run for one window, sessions opened late in it wait only
// for what is left, and later commands get the short window until the
// controller answers again.
TEST_F(SessionTest, ASilentControllerHoldsTheRunForOneWindow) {
    UseLan();
    Session& session = MakeSession();
    FakeClock clock;
    link_->clock = &clock;
    link_->time_out_takes_session_time_out = true;
    const ExchangeResult time_out = NoAnswer(ExchangeStatus::TimedOut);
    link_->sends_script = {time_out};
    const auto took = [&] {
        const auto started = clock.Elapsed();
        EXPECT_EQ(SendProbeChunk(session, clock), kStatusNotCompleted);
        return clock.Elapsed() - started;
    };
    using std::chrono::milliseconds;

    // Tried at 0 s (20 s session) and at 20.1 s (a session for the 9.9 s left).
    EXPECT_EQ(took(), milliseconds(30000));
    EXPECT_EQ(link_->session_timeouts,
              (std::vector<milliseconds>{milliseconds(20000), milliseconds(9900)}));
    // The upload's chunks then get one short try each.
    EXPECT_EQ(took(), milliseconds(5000));
    EXPECT_EQ(took(), milliseconds(5000));
    EXPECT_EQ(link_->session_timeouts.back(), milliseconds(5000));
    EXPECT_EQ(link_->sends, 4);

    size_t seen = 0;
    EXPECT_EQ(NewLines(seen),
              (std::vector<std::string>{
                  "command netfn 0x30 cmd 0xDB: no answer after 1 retry in 30.0 s; giving up; "
                  "later commands get 5 s each until it answers again",
                  "command netfn 0x30 cmd 0xDB: no answer after 0 retries in 5.0 s; giving up (a "
                  "short window: the controller gave no answer to an earlier command)",
                  "command netfn 0x30 cmd 0xDB: no answer after 0 retries in 5.0 s; giving up (a "
                  "short window: the controller gave no answer to an earlier command)"}));

    // Back: the next command is answered, and the one after it has the whole window again.
    link_->sends_script = {Answer(kCertificateCommand, 0x00), time_out};
    EXPECT_EQ(SendProbeChunk(session, clock), kStatusCompleted);
    EXPECT_EQ(took(), milliseconds(30000));
}

}  // namespace
}  // namespace krvekkcs::test
