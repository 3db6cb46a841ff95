// One command from request record to response record, over a transport.
#pragma once

#include <cstdint>

#include "exchange.h"
#include "krvekkcs.h"
#include "retry_policy.h"

namespace krvekkcs {

inline constexpr uint16_t kStatusCompleted = 1;
inline constexpr uint16_t kStatusNotCompleted = 0;

// Checks the request record, exchanges it (re-sent as RunWithRetries allows)
// and, when the exchange completed, writes the response record and returns
// kStatusCompleted. Otherwise returns kStatusNotCompleted, leaves both
// records as they were and sets errno: ETIMEDOUT when no answer came in time
// (also when the controller never answered this process), ECONNREFUSED when
// the controller refused the session, ENODEV when nothing reached it (no
// interface, settings that cannot be used), EINVAL for a record the library
// does not serve, EIO for any other failure. The records may be one and the same.
//
// `silence`, when given, shortens the window after an earlier command went
// unanswered and hears how this one ended. A command that was sent again, or
// that got no answer, leaves one line in the system log.
uint16_t ServeCommand(const KrIpmiRecord* request, KrIpmiRecord* response, int32_t retries,
                      Transport& transport, const RetryTiming& timing, RetryClock& clock,
                      SilenceRule* silence = nullptr);

}  // namespace krvekkcs
