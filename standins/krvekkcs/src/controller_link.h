// The connection to the controller that a session opens and sends over:
// libfreeipmi in the library, a scripted stand-in in the session's tests.
#pragma once

#include <memory>
#include <string>

#include "exchange.h"
#include "settings.h"

namespace krvekkcs {

enum class OpenOutcome {
    Opened,
    TimedOut,  // nothing answered within the time-out
    Refused,   // the controller said no (password, user, privilege, cipher suite)
    NotAsked,  // nothing reached the controller: no device, unusable settings, a local error
};

class ControllerLink {
  public:
    virtual ~ControllerLink() = default;
    // Opens the Linux IPMI driver's device node at `device_path`.
    virtual OpenOutcome OpenInBand(const std::string& device_path) = 0;
    // Opens a LAN 2.0 session with ADMIN privilege, waiting for each answer
    // at most lan.session_timeout_ms.
    virtual OpenOutcome OpenLan(const LanSettings& lan, const std::string& password) = 0;
    virtual bool IsOpen() const = 0;
    // Sends one command over the open link. A LAN session that timed out is
    // closed, so that IsOpen() turns false and the next command opens anew.
    virtual ExchangeResult Send(const CommandRequest& request) = 0;
    // Ends the session (at the controller, for LAN).
    virtual void Close() = 0;
    // Forgets a link inherited through fork without touching it: it is the parent's.
    virtual void Abandon() = 0;
};

// The link through libfreeipmi. Failures to open go to the system log with
// libfreeipmi's own reason.
std::unique_ptr<ControllerLink> MakeFreeIpmiLink();

}  // namespace krvekkcs
