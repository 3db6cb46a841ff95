// The outcome of sending one command, and the interface that sends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "record.h"

namespace krvekkcs {

enum class ExchangeStatus {
    Completed,  // the controller answered; raw holds the answer
    TimedOut,   // no answer in time, or the interface was busy: worth sending again
    Failed,     // no interface, no session, or an error that sending again will not mend
};

inline constexpr uint8_t kCompletionCodeBusy = 0xC0;

struct ExchangeResult {
    ExchangeStatus status = ExchangeStatus::Failed;
    // libfreeipmi's raw response: command echo, completion code, response data.
    uint8_t raw[1024] = {};
    size_t raw_length = 0;
    // Why it did not complete, as the errno value the library leaves its
    // caller (ETIMEDOUT for TimedOut; see FailureErrno).
    int failure_errno = 0;

    uint8_t completion_code() const { return raw_length >= 2 ? raw[1] : 0; }
};

// The errno value for a command that did not complete: ETIMEDOUT when no
// answer came in time, else what the failure set (EIO when nothing did).
int FailureErrno(const ExchangeResult& result);

class Transport {
  public:
    virtual ~Transport() = default;
    // `time_left` is what remains of the command's window: a session opened
    // for this try waits no longer than that for its answers.
    virtual ExchangeResult Exchange(const CommandRequest& request,
                                    std::chrono::milliseconds time_left) = 0;
};

}  // namespace krvekkcs
