// When an exchange is sent again: after a time-out or a busy answer, with a
// pause between tries, for at most the caller's number of re-sends and never
// once the command's time window has passed. A controller that let one
// command go unanswered for its whole window gets only a short window for
// the commands after it, until it answers again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "exchange.h"

namespace krvekkcs {

struct RetryTiming {
    std::chrono::milliseconds pause{100};
    std::chrono::milliseconds overall_bound{30000};
};

// A LAN controller may take a while to come back; a local driver that stays
// busy for seconds will not get better by waiting longer.
inline constexpr std::chrono::milliseconds kLanRetryBound{30000};
inline constexpr std::chrono::milliseconds kInBandRetryBound{5000};
// The window of each command after one went unanswered for its whole window:
// long enough for a controller that is back to answer, short enough that a
// silent one does not hold the run for another full window.
inline constexpr std::chrono::milliseconds kSilentRetryBound{5000};

// Time source and sleep of the retry loop; tests put in one that does not wait.
class RetryClock {
  public:
    virtual ~RetryClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    virtual void Pause(std::chrono::milliseconds duration) = 0;
};

RetryClock& SystemRetryClock();

// True for a time-out and for a completed exchange answered busy (0xC0).
bool NeedsRetry(const ExchangeResult& result);

// What the tries of one command came to.
struct RetryReport {
    ExchangeResult result;  // of the last try
    int32_t resends = 0;
    int32_t busy_resends = 0;              // re-sends after a busy answer
    int32_t time_out_resends = 0;          // re-sends after a time-out
    std::chrono::milliseconds elapsed{0};  // from the first try's start to the last one's end
};

// One try; `time_left` is what remains of the command's window, which a try
// that opens a session bounds its wait by.
using Attempt = std::function<ExchangeResult(std::chrono::milliseconds time_left)>;

// Runs `attempt` once, then again while NeedsRetry, at most `retries` more
// times (none when `retries` <= 0). A new try starts only if, after its
// pause, less than the overall bound has passed since the first one began.
RetryReport RunWithRetries(const Attempt& attempt, int32_t retries, const RetryTiming& timing,
                           RetryClock& clock);

// Remembers, across the commands of one process, whether the controller has
// gone silent: a command that ended without an answer (its last try timed
// out) makes the windows of later commands short, and a command that got an
// answer (busy included) makes them full again.
class SilenceRule {
  public:
    // The window of the next command, given the interface's full one.
    std::chrono::milliseconds Window(std::chrono::milliseconds full) const {
        return silent_ && kSilentRetryBound < full ? kSilentRetryBound : full;
    }
    bool silent() const { return silent_; }
    void CommandEnded(const ExchangeResult& last) {
        if (last.status == ExchangeStatus::TimedOut) silent_ = true;
        if (last.status == ExchangeStatus::Completed) silent_ = false;
    }
    void Reset() { silent_ = false; }

  private:
    bool silent_ = false;
};

}  // namespace krvekkcs
