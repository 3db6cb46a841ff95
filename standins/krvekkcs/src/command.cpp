#include "command.h"

#include "record.h"

namespace krvekkcs {

uint16_t ServeCommand(const KrIpmiRecord* request, KrIpmiRecord* response, int32_t retries,
                      Transport& transport, const RetryTiming& timing, RetryClock& clock) {
    if (request == nullptr || response == nullptr) return kStatusNotCompleted;
    // The request is copied out before anything is written, so one record can
    // serve as both.
    const auto command = ParseRequest(*request);
    if (!command) return kStatusNotCompleted;
    const ExchangeResult result =
        RunWithRetries([&] { return transport.Exchange(*command); }, retries, timing, clock);
    if (result.status != ExchangeStatus::Completed) return kStatusNotCompleted;
    WriteResponse(*command, result.raw, result.raw_length, *response);
    return kStatusCompleted;
}

}  // namespace krvekkcs
