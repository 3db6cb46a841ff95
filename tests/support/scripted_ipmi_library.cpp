/*
 * Both exported command functions lead into Exchange, which records the call and lets the current
 * responder write the response and choose the status. Calls, responder and clock live in
 * function-local statics that outlast a test, so ResetScriptedIpmi must run before a test relies
 * on call indexes or defaults.
 */
#include "support/scripted_ipmi_library.h"

#include <cstring>

#include "transfer/clock.h"
#include "transfer/ipmi_command_library.h"

namespace vek::test {
namespace {

std::vector<RecordedCall>& Calls() {
    static std::vector<RecordedCall> calls;
    return calls;
}

Responder& CurrentResponder() {
    static Responder responder = AnswerAll(0x00);
    return responder;
}

std::function<int64_t()>& CurrentClock() {
    static std::function<int64_t()> clock = [] { return kScriptedStartTime; };
    return clock;
}

uint16_t Exchange(IpmiCommandRecord* request, IpmiCommandRecord* response, bool with_retry,
                  int32_t retries) {
    RecordedCall call;
    // The request is copied before the responder runs, since a caller may pass one record for both
    // roles and the answer then overwrites it.
    call.request = *request;
    call.same_record = request == response;
    call.with_retry = with_retry;
    call.retries = retries;
    Calls().push_back(call);
    // The responder starts from the request's bytes in either case, so bytes it does not set still
    // hold the request's values.
    if (response != request) std::memcpy(response, request, sizeof *response);
    // The call is already recorded, hence the minus one: the first call after a reset has index 0.
    return CurrentResponder()(*response, Calls().size() - 1);
}

}  // namespace

void ResetScriptedIpmi() {
    Calls().clear();
    CurrentResponder() = AnswerAll(0x00);
    CurrentClock() = [] { return kScriptedStartTime; };
}

void SetResponder(Responder responder) {
    CurrentResponder() = std::move(responder);
}

const std::vector<RecordedCall>& RecordedCalls() {
    return Calls();
}

Responder AnswerAll(uint8_t completion_code) {
    return [completion_code](IpmiCommandRecord& record, size_t) -> uint16_t {
        record.data[0] = 0xC4;  // response network function 0x31, LUN 0
        record.data[2] = completion_code;
        return 1;
    };
}

void SetClock(std::function<int64_t()> clock) {
    CurrentClock() = std::move(clock);
}

}  // namespace vek::test

namespace vek::transfer {
int64_t CurrentTimeSeconds() {
    return vek::test::CurrentClock()();
}
}  // namespace vek::transfer

extern "C" uint16_t KRHIPMCommand(IpmiCommandRecord* request, IpmiCommandRecord* response) {
    return vek::test::Exchange(request, response, false, 0);
}

extern "C" uint16_t KRHIPMCommandRetry(IpmiCommandRecord* request, IpmiCommandRecord* response,
                                       int32_t retries) {
    // The retry count is only recorded; the responder runs once per call, whatever status it
    // returns.
    return vek::test::Exchange(request, response, true, retries);
}
