// The process's one connection to the controller through libfreeipmi:
// opened on the first command, reused by every later one, closed at exit.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "exchange.h"
#include "settings.h"

typedef struct ipmi_ctx* ipmi_ctx_t;

namespace krvekkcs {

class Session final : public Transport {
  public:
    Session() = default;
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the session first if there is none. A session that timed out is
    // dropped, so that the next exchange opens a new one.
    ExchangeResult Exchange(const CommandRequest& request) override;
    void Close();

  private:
    enum class OpenResult { Opened, TimedOut, Failed };
    OpenResult Open();

    ipmi_ctx_t context_ = nullptr;
    pid_t owner_ = 0;  // a forked child must not close its parent's session
};

// The session of this process, and the lock that serialises its commands.
Session& ProcessSession();
std::mutex& ProcessSessionLock();

}  // namespace krvekkcs
