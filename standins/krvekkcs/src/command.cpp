#include "command.h"

#include "log.h"
#include "record.h"

namespace krvekkcs {
namespace {

const char* RetryReason(const ExchangeResult& result) {
    return result.status == ExchangeStatus::TimedOut ? "time-out" : "busy";
}

}  // namespace

uint16_t ServeCommand(const KrIpmiRecord* request, KrIpmiRecord* response, int32_t retries,
                      Transport& transport, const RetryTiming& timing, RetryClock& clock) {
    if (request == nullptr || response == nullptr) return kStatusNotCompleted;
    // The request is copied out before anything is written, so one record can
    // serve as both.
    const auto command = ParseRequest(*request);
    if (!command) return kStatusNotCompleted;
    int32_t resends = 0;
    const ExchangeResult result = RunWithRetries(
        [&] { return transport.Exchange(*command); }, retries, timing, clock,
        [&](const ExchangeResult& previous, int32_t resend) {
            resends = resend;
            Log(LOG_NOTICE, "command netfn 0x%02X cmd 0x%02X: %s, retry %d", command->net_fn,
                command->command, RetryReason(previous), static_cast<int>(resend));
        });
    if (retries > 0 && NeedsRetry(result)) {
        Log(LOG_ERR, "command netfn 0x%02X cmd 0x%02X: still %s after %d retries; giving up",
            command->net_fn, command->command,
            result.status == ExchangeStatus::TimedOut ? "no answer" : "busy",
            static_cast<int>(resends));
    }
    if (result.status != ExchangeStatus::Completed) return kStatusNotCompleted;
    WriteResponse(*command, result.raw, result.raw_length, *response);
    return kStatusCompleted;
}

}  // namespace krvekkcs
