// When an exchange is sent again: after a time-out or a busy answer, with a
// pause between tries, for at most the caller's number of re-sends and never
// once the overall time bound has passed.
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

// Runs `attempt` once, then again while NeedsRetry, at most `retries` more
// times (none when `retries` <= 0). A new try starts only if, after its
// pause, less than the overall bound has passed since the first one began.
// The result of the last try is returned. `before_resend`, when given, hears
// of each re-send before it goes: the result that called for it and the
// re-send's number, from 1.
using ResendObserver = std::function<void(const ExchangeResult& result, int32_t resend)>;
ExchangeResult RunWithRetries(const std::function<ExchangeResult()>& attempt, int32_t retries,
                              const RetryTiming& timing, RetryClock& clock,
                              const ResendObserver& before_resend = {});

}  // namespace krvekkcs
