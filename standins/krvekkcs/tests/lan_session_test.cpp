// A session through libfreeipmi against ipmi_sim over LAN 2.0: a controller
// that never answered is not waited for twice, libfreeipmi's own reasons
// reach the system log, and a stall after the controller answered is
// survived.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "command.h"
#include "controller_helpers.h"
#include "session.h"
#include "simulator/testing/simulated_controller.h"
#include "testing/log_receiver.h"
#include "testkit/scratch_directory.h"

namespace krvekkcs::test {
namespace {

using standin_log::testing::LogReceiver;
using vek::test::ControllerFaults;
using vek::test::ScratchDirectory;
using vek::test::SimulatedController;

// libfreeipmi's link, counting the sessions it is asked to open.
class CountingLink final : public ControllerLink {
  public:
    // The count goes up before the call is passed on, so an attempt that fails is counted like one
    // that succeeds. The tests depend on this: a refused or timed-out open must still show as one.
    OpenOutcome OpenInBand(const std::string& device_path) override {
        ++opens;
        return link_->OpenInBand(device_path);
    }
    OpenOutcome OpenLan(const LanSettings& lan, const std::string& password) override {
        ++opens;
        return link_->OpenLan(lan, password);
    }
    bool IsOpen() const override { return link_->IsOpen(); }
    ExchangeResult Send(const CommandRequest& request) override { return link_->Send(request); }
    void Close() override { link_->Close(); }
    void Abandon() override { link_->Abandon(); }

    // Counts both kinds of open together. Each MakeSession builds a new link, so the count starts
    // again at zero with every session.
    int opens = 0;

  private:
    std::unique_ptr<ControllerLink> link_ = MakeFreeIpmiLink();
};

// Member order matters here: the directory must exist before the controller that is given its
// path. Destruction runs the other way, so the session goes first, while the log receiver and the
// controller are still there.
class LanSession : public ::testing::Test {
  protected:
    ~LanSession() override {
        for (const auto& [name, value] : controller_.LibraryEnvironment()) ::unsetenv(name.c_str());
        ::unsetenv("KRVEKKCS_LAN_SESSION_TIMEOUT_MS");
    }

    // Starts from the controller's own settings and lets `changes` replace or add single ones. The
    // environment is complete before the Session is built, so no setting can be picked up half
    // changed.
    Session& MakeSession(std::map<std::string, std::string> changes = {}) {
        auto settings = controller_.LibraryEnvironment();
        for (const auto& [name, value] : changes) settings[name] = value;
        for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
        auto link = std::make_unique<CountingLink>();
        // The Session takes ownership of the link, so this plain pointer is kept only to read the
        // count. It is valid until the next MakeSession replaces the session.
        link_ = link.get();
        session_ = std::make_unique<Session>(std::move(link), std::vector<std::string>{});
        return *session_;
    }

    // The same record serves as request and response, so the answer overwrites the command and a
    // record must be built anew or still hold a request before it is sent. With 180 retries
    // allowed, the session's own time bound normally ends the loop first.
    uint16_t Send(Session& session, KrIpmiRecord& record, int32_t retries = 180) {
        const RetryTiming timing{std::chrono::milliseconds(100), session.RetryBound()};
        return ServeCommand(&record, &record, retries, session, timing, SystemRetryClock(),
                            &session.Silence());
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(controller_.port()); }

    ScratchDirectory directory_;
    SimulatedController controller_{directory_.path()};
    LogReceiver log_;
    CountingLink* link_ = nullptr;
    std::unique_ptr<Session> session_;
};

TEST_F(LanSession, AControllerThatNeverAnsweredIsNotWaitedForAgain) {
    Session& session = MakeSession({{"KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "300"}});
    // Stopped before the first command, so this process never gets an answer. The 300 ms time-out
    // keeps the one wait that is allowed short.
    controller_.Stop();
    for (int command = 0; command < 3; ++command) {
        KrIpmiRecord record = Request(kNetFnApp, kGetDeviceId, {});
        EXPECT_EQ(Send(session, record), kStatusNotCompleted);
    }
    EXPECT_EQ(link_->opens, 1);
    // The whole list is compared, which also shows that the second and third commands add no lines
    // of their own.
    EXPECT_EQ(log_.Texts("krvekkcs"),
              (std::vector<std::string>{
                  "LAN session to " + Host() + " failed: connection timeout",
                  "controller has not answered this process; later commands fail at once"}));
}

TEST_F(LanSession, RefusedSessionsGiveLibfreeipmisReason) {
    const std::string wrong_password = directory_ / "wrong-password";
    vek::test::WriteFile(wrong_password, "not-the-password\n");
    ::chmod(wrong_password.c_str(), 0600);
    struct Case {
        std::map<std::string, std::string> changes;
        std::string reason;
    };
    const Case cases[] = {
        {{{"KRVEKKCS_LAN_PASSWORD_FILE", wrong_password}}, "password invalid"},
        {{{"KRVEKKCS_LAN_USER", "nobody"}}, "username invalid"},
    };
    for (const Case& c : cases) {
        // A receiver for this case alone, so that the first and last lines looked at below cannot
        // come from the case before.
        LogReceiver log;
        Session& session = MakeSession(c.changes);
        KrIpmiRecord record = Request(kNetFnApp, kGetDeviceId, {});
        EXPECT_EQ(Send(session, record), kStatusNotCompleted);
        // The second command has to fail from what the session remembers: the count checked next
        // is still one, although two commands were sent.
        EXPECT_EQ(Send(session, record), kStatusNotCompleted);
        EXPECT_EQ(link_->opens, 1) << c.reason;
        const auto texts = log.Texts("krvekkcs");
        ASSERT_FALSE(texts.empty()) << c.reason;
        // The reason can be the first line only because the wrong password file has mode 0600. A
        // file readable by others would put a warning ahead of it.
        EXPECT_EQ(texts.front(), "LAN session to " + Host() + " failed: " + c.reason);
        EXPECT_EQ(texts.back(), "controller refused the session; later commands fail at once");
        for (const std::string& text : texts)
            EXPECT_EQ(text.find("not-the-password"), std::string::npos);
    }
}

// The controller answered, then holds a certificate command back for longer
// than the session's time-out: the session is opened again and the command
// gets through once the controller is back.
TEST_F(LanSession, AStallAfterAnAnswerIsSurvived) {
    Session& session = MakeSession({{"KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "500"}});
    KrIpmiRecord record = Request(kNetFnApp, kGetDeviceId, {});
    // An answer has to come before the stall. Otherwise the time-out could be taken for a
    // controller that never answered, which is final, and nothing would be sent again.
    ASSERT_EQ(Send(session, record), kStatusCompleted);

    ControllerFaults stall;
    stall.delay_ms = 2000;
    controller_.WriteFaults(stall);
    // Once the controller holds the command, the stall is under way and will
    // outlast the session's 500 ms: the controller may recover.
    std::thread recovery([this] {
        // Waiting for the controller's own log line ensures that the command is really being held
        // before the fault is cleared; clearing it earlier could let the command through without
        // any time-out. The 30 s limit turns a missing line into a failed check instead of a hang.
        EXPECT_TRUE(controller_.WaitForLogLine("holding the answer back 2000 ms",
                                               std::chrono::seconds(30)));
        controller_.ClearFaults();
    });
    record = Request(kNetFnCertificate, kCertificateCommand,
                     SimulatedController::UploadRequest(4, 0, "test"), 7);
    const uint16_t status = Send(session, record);
    // Joined before any ASSERT can leave the function: destroying a std::thread that is still
    // joinable ends the process.
    recovery.join();
    EXPECT_EQ(status, kStatusCompleted);
    // A lower bound, since the number of sessions opened during the stall depends on timing. Two
    // means the first session and at least one opened again.
    EXPECT_GE(link_->opens, 2);
    const auto texts = log_.Texts("krvekkcs");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "LAN session to " + Host() + " opened (cipher suite 3)");
    const std::string answered = "command netfn 0x30 cmd 0xDB: answered after ";
    // Searched for by its beginning, because the retry count and the seconds after it vary from
    // run to run and other lines may stand before it.
    const auto line = std::find_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.rfind(answered, 0) == 0;
    });
    ASSERT_NE(line, texts.end());
    EXPECT_NE(line->find(" (time-out)"), std::string::npos) << *line;
}

}  // namespace
}  // namespace krvekkcs::test
