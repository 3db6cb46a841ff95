// The process's one connection to the controller: opened on the first
// command, reused by every later one, closed at exit.
//
// A controller that has never answered this process (the first open timed
// out or was refused, there is no device, or the settings are unusable) is
// not waited for again: every later command fails at once, and the log says
// which of these it was. Once it has answered, a session that times out is
// opened anew by the next command, so that a controller that stalls or
// restarts mid-upload is reached again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller_link.h"
#include "exchange.h"
#include "retry_policy.h"
#include "settings.h"

namespace krvekkcs {

// Where the Linux IPMI driver's device node may be, in the order tried.
const std::vector<std::string>& DefaultDeviceNodes();

class Session final : public Transport {
  public:
    Session(std::unique_ptr<ControllerLink> link, std::vector<std::string> device_nodes);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ExchangeResult Exchange(const CommandRequest& request,
                            std::chrono::milliseconds time_left) override;
    // How long one command may go on being re-sent: in-band or LAN, from the settings.
    std::chrono::milliseconds RetryBound();
    // Whether the controller has gone silent in this process (see SilenceRule).
    SilenceRule& Silence() { return silence_; }
    void Close();

  private:
    const std::optional<Settings>& CurrentSettings();
    // Opens the link; when nothing reached the controller, `not_asked_why`
    // says what stopped it.
    OpenOutcome Open(std::chrono::milliseconds time_left, std::string& not_asked_why);
    void AdoptAfterFork();

    std::unique_ptr<ControllerLink> link_;
    std::vector<std::string> device_nodes_;
    bool settings_read_ = false;
    std::optional<Settings> settings_;
    bool answered_ = false;           // the controller has answered this process
    bool given_up_ = false;           // it never did, and the first open failed
    int given_up_errno_ = 0;          // how that first open failed, for every later command
    bool lan_opened_before_ = false;  // libfreeipmi has started libgcrypt in this process
    SilenceRule silence_;
    pid_t owner_;  // a forked child must not use or close its parent's session
};

// The session of this process, and the lock that serialises its commands.
Session& ProcessSession();
std::mutex& ProcessSessionLock();

}  // namespace krvekkcs
