// The retry loop: what is sent again, how often, and for how long.
#include "retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_doubles.h"

namespace krvekkcs::test {
namespace {

using std::chrono::milliseconds;

constexpr uint8_t kCommand = 0xDB;
constexpr RetryTiming kTiming{milliseconds(100), milliseconds(30000)};

// Runs the loop with the scripted transport in place of a link. The loop tells each try how much
// time is left, and the transport keeps the requests, so their number is the number of tries. With
// a FakeClock the pauses take no real time.
RetryReport RunScripted(ScriptedTransport& transport, int32_t retries, FakeClock& clock,
                        const RetryTiming& timing = kTiming) {
    CommandRequest request;
    request.command = kCommand;
    return RunWithRetries(
        [&](milliseconds time_left) { return transport.Exchange(request, time_left); }, retries,
        timing, clock);
}

ExchangeResult Busy() {
    return Answer(kCommand, kCompletionCodeBusy);
}
ExchangeResult Ok() {
    return Answer(kCommand, 0x00, {0x01, 0x02});
}

// The completion code is compared only where the status is Completed; in the other cases the 0 is
// a mere filler. A script longer than the expected tries, such as a failure followed by Ok, shows
// that the loop stopped although a good answer was next.
struct RetryCase {
    std::string name;
    std::vector<ExchangeResult> script;  // the last entry repeats
    int32_t retries;
    size_t expected_tries;
    ExchangeStatus expected_status;
    uint8_t expected_completion_code;
};

// The retry count leaves out the first try, so 2 retries allow 3 tries. When they run out, the
// last result is handed back as it is: a busy answer stays Completed with the busy code, and a
// time-out stays TimedOut.
TEST(RetryPolicy, SendsAgainOnlyAfterTimeOutOrBusyAndAtMostRetriesTimes) {
    const std::vector<RetryCase> cases = {
        {"ok at once", {Ok()}, 180, 1, ExchangeStatus::Completed, 0x00},
        {"busy 3 times, then ok",
         {Busy(), Busy(), Busy(), Ok()},
         180,
         4,
         ExchangeStatus::Completed,
         0x00},
        {"busy as often as retries allow, then ok",
         {Busy(), Busy(), Ok()},
         2,
         3,
         ExchangeStatus::Completed,
         0x00},
        {"busy once more than retries allow",
         {Busy(), Busy(), Busy(), Ok()},
         2,
         3,
         ExchangeStatus::Completed,
         kCompletionCodeBusy},
        {"always busy", {Busy()}, 5, 6, ExchangeStatus::Completed, kCompletionCodeBusy},
        {"timed out twice, then ok",
         {NoAnswer(ExchangeStatus::TimedOut), NoAnswer(ExchangeStatus::TimedOut), Ok()},
         180,
         3,
         ExchangeStatus::Completed,
         0x00},
        {"always timed out",
         {NoAnswer(ExchangeStatus::TimedOut)},
         4,
         5,
         ExchangeStatus::TimedOut,
         0},
        {"failure is final",
         {NoAnswer(ExchangeStatus::Failed), Ok()},
         180,
         1,
         ExchangeStatus::Failed,
         0},
        {"another completion code is final",
         {Answer(kCommand, 0xC1), Ok()},
         180,
         1,
         ExchangeStatus::Completed,
         0xC1},
        {"zero retries: one try",
         {Busy(), Ok()},
         0,
         1,
         ExchangeStatus::Completed,
         kCompletionCodeBusy},
        {"negative retries: one try",
         {NoAnswer(ExchangeStatus::TimedOut), Ok()},
         -7,
         1,
         ExchangeStatus::TimedOut,
         0},
        {"most negative retries: one try",
         {Busy(), Ok()},
         INT32_MIN,
         1,
         ExchangeStatus::Completed,
         kCompletionCodeBusy},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedTransport transport(c.script);
        // A count of zero or below still means one try. INT32_MIN is among the cases because
        // negating it or subtracting from it would overflow.
        const ExchangeResult result = RunScripted(transport, c.retries, clock).result;
        EXPECT_EQ(transport.requests.size(), c.expected_tries);
        EXPECT_EQ(result.status, c.expected_status);
        if (c.expected_status == ExchangeStatus::Completed) {
            EXPECT_EQ(result.completion_code(), c.expected_completion_code);
        }
        // One pause before every re-send, none before the first try.
        EXPECT_EQ(clock.pauses, std::vector<milliseconds>(c.expected_tries - 1, kTiming.pause));
    }
}

// The bound decides whether another try may start; it does not cut short one that is running. The
// eighth try starts at 28.7 s and is let finish, while a ninth would start at 32.8 s.
TEST(RetryPolicy, StopsAtTheOverallBoundWhateverTheRetryCount) {
    FakeClock clock;
    // Each try takes 4 s: 0-4, 4.1-8.1, ... the eighth ends at 32.7 s, past 30 s.
    ScriptedTransport transport({NoAnswer(ExchangeStatus::TimedOut)}, &clock, milliseconds(4000));
    const ExchangeResult result = RunScripted(transport, 180, clock).result;
    EXPECT_EQ(result.status, ExchangeStatus::TimedOut);
    EXPECT_EQ(transport.requests.size(), 8u);
    // No try started 30 s or more after the first began.
    EXPECT_LT(clock.Elapsed() - milliseconds(4000), kTiming.overall_bound);
}

TEST(RetryPolicy, AFastBusyControllerIsBoundedByTime) {
    FakeClock clock;
    // The tries themselves take no time, so only the pauses move the clock. Without a time bound,
    // a controller that is quick to say busy would be asked a million times here.
    ScriptedTransport transport({Busy()}, &clock, milliseconds(0));
    const RetryTiming timing{milliseconds(100), milliseconds(1000)};
    const ExchangeResult result = RunScripted(transport, 1000000, clock, timing).result;
    EXPECT_EQ(result.completion_code(), kCompletionCodeBusy);
    // Tries at 0, 0.1, ... 0.9 s; the one at 1.0 s would start at the bound.
    EXPECT_EQ(transport.requests.size(), 10u);
    // Nine pauses of 100 ms lie between ten tries. The clock stops at 900 ms and not at 1000, so
    // the loop does not sit through a pause when the try after it would no longer be allowed.
    EXPECT_EQ(clock.Elapsed(), milliseconds(900));
}

}  // namespace
}  // namespace krvekkcs::test
