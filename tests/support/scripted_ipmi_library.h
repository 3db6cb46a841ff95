// A scripted stand-in for the IPMI command library, linked into unit tests in
// place of libkrvekkcs: it records every request and answers through a
// responder the test sets. Also the settable clock of the upload's time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "transfer/transfer.h"

namespace vek::test {

struct RecordedCall {
    IpmiCommandRecord request;  // the record as the caller handed it over
    bool same_record = false;   // request and response were the same record
    bool with_retry = false;    // KRHIPMCommandRetry rather than KRHIPMCommand
    int32_t retries = 0;
};

// Fills the response into `record` and returns the library's status.
using Responder = std::function<uint16_t(IpmiCommandRecord& record, size_t call_index)>;

void ResetScriptedIpmi();
void SetResponder(Responder responder);
const std::vector<RecordedCall>& RecordedCalls();

// A responder that answers every call with `completion_code` and status 1.
Responder AnswerAll(uint8_t completion_code);

// The clock read by the upload; starts at a fixed time on every reset.
void SetClock(std::function<int64_t()> clock);
constexpr int64_t kScriptedStartTime = 1'800'000'000;

}  // namespace vek::test
