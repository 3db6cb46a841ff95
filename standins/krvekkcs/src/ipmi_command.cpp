// The library's exported functions.
#include "krvekkcs.h"

#include <mutex>

#include "command.h"
#include "session.h"

namespace {

// Re-sends after a time-out or a busy answer are 100 ms apart, and no new try
// starts 30 s after the first one began.
constexpr krvekkcs::RetryTiming kRetryTiming{std::chrono::milliseconds(100),
                                             std::chrono::milliseconds(30000)};

uint16_t Serve(KrIpmiRecord* request, KrIpmiRecord* response, int32_t retries) noexcept {
    try {
        std::lock_guard<std::mutex> guard(krvekkcs::ProcessSessionLock());
        return krvekkcs::ServeCommand(request, response, retries, krvekkcs::ProcessSession(),
                                      kRetryTiming, krvekkcs::SystemRetryClock());
    } catch (...) {
        return krvekkcs::kStatusNotCompleted;
    }
}

}  // namespace

extern "C" uint16_t KRHIPMCommand(KrIpmiRecord* request, KrIpmiRecord* response) {
    return Serve(request, response, 0);
}

extern "C" uint16_t KRHIPMCommandRetry(KrIpmiRecord* request, KrIpmiRecord* response,
                                       int32_t retries) {
    return Serve(request, response, retries);
}
