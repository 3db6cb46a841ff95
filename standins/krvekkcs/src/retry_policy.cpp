#include "retry_policy.h"

#include <thread>

namespace krvekkcs {
namespace {

class SteadyRetryClock final : public RetryClock {
  public:
    std::chrono::steady_clock::time_point Now() override {
        return std::chrono::steady_clock::now();
    }
    void Pause(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

RetryClock& SystemRetryClock() {
    static SteadyRetryClock clock;
    return clock;
}

bool NeedsRetry(const ExchangeResult& result) {
    return result.status == ExchangeStatus::TimedOut ||
           (result.status == ExchangeStatus::Completed &&
            result.completion_code() == kCompletionCodeBusy);
}

ExchangeResult RunWithRetries(const std::function<ExchangeResult()>& attempt, int32_t retries,
                              const RetryTiming& timing, RetryClock& clock,
                              const ResendObserver& before_resend) {
    const auto started = clock.Now();
    ExchangeResult result = attempt();
    for (int32_t resent = 0; resent < retries && NeedsRetry(result); ++resent) {
        if (clock.Now() - started + timing.pause >= timing.overall_bound) break;
        if (before_resend) before_resend(result, resent + 1);
        clock.Pause(timing.pause);
        result = attempt();
    }
    return result;
}

}  // namespace krvekkcs
