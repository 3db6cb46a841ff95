#include "command.h"

#include <cerrno>
#include <string>

#include "log.h"
#include "record.h"

namespace krvekkcs {
namespace {

std::string Retries(int32_t count) {
    return std::to_string(count) + (count == 1 ? " retry" : " retries");
}

double Seconds(std::chrono::milliseconds duration) {
    return static_cast<double>(duration.count()) / 1000.0;
}

// What called for the re-sends: "busy", "time-out" or both.
std::string ResendCauses(const RetryReport& report) {
    if (report.busy_resends > 0 && report.time_out_resends > 0) return "busy, time-out";
    return report.busy_resends > 0 ? "busy" : "time-out";
}

// How the command's window relates to the controller's silence.
enum class Window {
    Full,
    Short,          // shortened: an earlier command got no answer
    ShortensLater,  // full, but this command's silence shortens the later ones
};

// One line per command that was sent again or got no answer: how many
// re-sends, over how long, and how it ended.
void LogOutcome(const CommandRequest& command, int32_t retries, const RetryReport& report,
                Window window) {
    const ExchangeResult& result = report.result;
    if (result.status == ExchangeStatus::TimedOut) {
        std::string after;
        if (window == Window::Short) {
            after = " (a short window: the controller gave no answer to an earlier command)";
        } else if (window == Window::ShortensLater) {
            after = "; later commands get " + std::to_string(kSilentRetryBound.count() / 1000) +
                    " s each until it answers again";
        }
        Log(LOG_ERR, "command netfn 0x%02X cmd 0x%02X: no answer after %s in %.1f s; giving up%s",
            command.net_fn, command.command, Retries(report.resends).c_str(),
            Seconds(report.elapsed), after.c_str());
        return;
    }
    if (result.status != ExchangeStatus::Completed) return;
    if (NeedsRetry(result) && retries > 0) {
        Log(LOG_ERR, "command netfn 0x%02X cmd 0x%02X: still busy after %s in %.1f s; giving up",
            command.net_fn, command.command, Retries(report.resends).c_str(),
            Seconds(report.elapsed));
        return;
    }
    if (report.resends > 0) {
        Log(LOG_NOTICE, "command netfn 0x%02X cmd 0x%02X: answered after %s in %.1f s (%s)",
            command.net_fn, command.command, Retries(report.resends).c_str(),
            Seconds(report.elapsed), ResendCauses(report).c_str());
    }
}

}  // namespace

int FailureErrno(const ExchangeResult& result) {
    if (result.status == ExchangeStatus::TimedOut) return ETIMEDOUT;
    return result.failure_errno != 0 ? result.failure_errno : EIO;
}

uint16_t ServeCommand(const KrIpmiRecord* request, KrIpmiRecord* response, int32_t retries,
                      Transport& transport, const RetryTiming& timing, RetryClock& clock,
                      SilenceRule* silence) {
    if (request == nullptr || response == nullptr) {
        errno = EINVAL;
        return kStatusNotCompleted;
    }
    // The request is copied out before anything is written, so one record can
    // serve as both.
    const auto command = ParseRequest(*request);
    if (!command) {
        errno = EINVAL;
        return kStatusNotCompleted;
    }
    RetryTiming shortened = timing;
    if (silence != nullptr) shortened.overall_bound = silence->Window(timing.overall_bound);
    const RetryReport report = RunWithRetries(
        [&](std::chrono::milliseconds time_left) {
            return transport.Exchange(*command, time_left);
        },
        retries, shortened, clock);
    Window window = shortened.overall_bound < timing.overall_bound ? Window::Short : Window::Full;
    if (silence != nullptr) {
        silence->CommandEnded(report.result);
        if (window == Window::Full && silence->Window(timing.overall_bound) < timing.overall_bound)
            window = Window::ShortensLater;
    }
    LogOutcome(*command, retries, report, window);
    const ExchangeResult& result = report.result;
    if (result.status != ExchangeStatus::Completed) {
        // Last, after the log line, which may have changed errno.
        errno = FailureErrno(result);
        return kStatusNotCompleted;
    }
    WriteResponse(*command, result.raw, result.raw_length, *response);
    return kStatusCompleted;
}

}  // namespace krvekkcs
