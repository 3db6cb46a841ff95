// The library's exported functions.
#include "krvekkcs.h"

#include <cerrno>
#include <mutex>

#include "command.h"
#include "session.h"

namespace {

// Re-sends after a time-out or a busy answer are 100 ms apart; no new try
// starts once the command's window (30 s over LAN, 5 s in-band, 5 s after a
// command that got no answer) has passed since the first one began.
constexpr std::chrono::milliseconds kResendPause{100};

// A command that did not complete leaves errno saying why (ServeCommand).
uint16_t Serve(KrIpmiRecord* request, KrIpmiRecord* response, int32_t retries) noexcept {
    uint16_t status = krvekkcs::kStatusNotCompleted;
    int failure = EIO;
    try {
        std::lock_guard<std::mutex> guard(krvekkcs::ProcessSessionLock());
        krvekkcs::Session& session = krvekkcs::ProcessSession();
        const krvekkcs::RetryTiming timing{kResendPause, session.RetryBound()};
        status = krvekkcs::ServeCommand(request, response, retries, session, timing,
                                        krvekkcs::SystemRetryClock(), &session.Silence());
        failure = errno;
    } catch (...) {
        status = krvekkcs::kStatusNotCompleted;
    }
    if (status == krvekkcs::kStatusNotCompleted) errno = failure;
    return status;
}

}  // namespace

extern "C" uint16_t KRHIPMCommand(KrIpmiRecord* request, KrIpmiRecord* response) {
    return Serve(request, response, 0);
}

extern "C" uint16_t KRHIPMCommandRetry(KrIpmiRecord* request, KrIpmiRecord* response,
                                       int32_t retries) {
    return Serve(request, response, retries);
}
