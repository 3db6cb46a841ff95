/*
 * Repeats a command while its outcome is a time-out or a busy answer, within a count and a time
 * window both set by the caller. Time and sleep go through the RetryClock passed in, so the loop
 * never touches the system clock directly.
 */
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

RetryReport RunWithRetries(const Attempt& attempt, int32_t retries, const RetryTiming& timing,
                           RetryClock& clock) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto started = clock.Now();
    const auto time_left = [&] {
        return timing.overall_bound - duration_cast<milliseconds>(clock.Now() - started);
    };
    RetryReport report;
    report.result = attempt(timing.overall_bound);
    for (int32_t resent = 0; resent < retries && NeedsRetry(report.result); ++resent) {
        // The pause is counted in before sleeping: with a 100 ms pause and a 30000 ms bound, no
        // pause begins once 29900 ms have passed.
        if (clock.Now() - started + timing.pause >= timing.overall_bound) break;
        clock.Pause(timing.pause);
        ++report.resends;
        // Counts by the previous try's result, so this must come before the attempt below
        // overwrites it.
        if (report.result.status == ExchangeStatus::TimedOut) {
            ++report.time_out_resends;
        } else {
            ++report.busy_resends;
        }
        report.result = attempt(time_left());
    }
    report.elapsed = duration_cast<milliseconds>(clock.Now() - started);
    return report;
}

}  // namespace krvekkcs
