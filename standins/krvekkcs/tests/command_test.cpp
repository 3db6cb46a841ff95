// One command from record to record: which records are served, what is
// written back, and what is left alone.
#include "command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_doubles.h"

namespace krvekkcs::test {
namespace {

constexpr RetryTiming kTiming{std::chrono::milliseconds(100), std::chrono::milliseconds(30000)};

// The probe upload: "test" as one certificate command chunk.
KrIpmiRecord ProbeRecord() {
    KrIpmiRecord record{};
    record.request_type = 11;
    record.responder_address = 0x20;
    // The first byte is the network function shifted left by two, 0x30 << 2 = 0xC0, and the second
    // is the command. The remaining 12 bytes are the command data that the tests below expect to
    // see sent.
    const uint8_t data[] = {0xC0, 0xDB, 0x00, 0x01, 0x04, 0x00, 0x04,
                            0x00, 0x00, 0x00, 't',  'e',  's',  't'};
    std::memcpy(record.data, data, sizeof data);
    record.request_data_length = sizeof data;
    // On entry this is the room for the answer; after a completed command it holds the number of
    // bytes written.
    record.response_data_length = 7;
    return record;
}

bool SameBytes(const KrIpmiRecord& a, const KrIpmiRecord& b) {
    // Comparing the whole record also catches a stray write to a field that no test names.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Each case spoils one field of a record that is otherwise served, so a refusal can be put down to
// that field.
struct InvalidCase {
    std::string name;
    std::function<void(KrIpmiRecord&)> spoil;
};

TEST(ServeCommand, RefusesRecordsItDoesNotServeWithoutSendingOrWriting) {
    // A request needs at least two bytes (network function and command) and a response three
    // (those and the completion code), hence the cases 1 and 2. The lengths 0xFFFFFFFF and
    // 0x80000000 are negative when read as signed, so they would slip past a signed upper bound.
    // 0x31 << 2 is refused because odd network functions mark responses.
    const std::vector<InvalidCase> cases = {
        {"request type 0", [](KrIpmiRecord& r) { r.request_type = 0; }},
        {"request type 10", [](KrIpmiRecord& r) { r.request_type = 10; }},
        {"request type 11 in the high byte", [](KrIpmiRecord& r) { r.request_type = 11u << 24; }},
        {"responder address 0x00", [](KrIpmiRecord& r) { r.responder_address = 0x00; }},
        {"responder address 0x22", [](KrIpmiRecord& r) { r.responder_address = 0x22; }},
        {"request data length 0", [](KrIpmiRecord& r) { r.request_data_length = 0; }},
        {"request data length 1", [](KrIpmiRecord& r) { r.request_data_length = 1; }},
        {"request data length 41", [](KrIpmiRecord& r) { r.request_data_length = 41; }},
        {"request data length 0xFFFFFFFF",
         [](KrIpmiRecord& r) { r.request_data_length = 0xFFFFFFFFu; }},
        {"response data length 0", [](KrIpmiRecord& r) { r.response_data_length = 0; }},
        {"response data length 2", [](KrIpmiRecord& r) { r.response_data_length = 2; }},
        {"response data length 41", [](KrIpmiRecord& r) { r.response_data_length = 41; }},
        {"response data length 0x80000000",
         [](KrIpmiRecord& r) { r.response_data_length = 0x80000000u; }},
        {"a response network function", [](KrIpmiRecord& r) { r.data[0] = 0x31 << 2; }},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        KrIpmiRecord record = ProbeRecord();
        c.spoil(record);
        const KrIpmiRecord before = record;
        FakeClock clock;
        // An answer stands ready, so a record wrongly let through would complete and be noticed.
        ScriptedTransport transport({Answer(0xDB, 0x00)});
        // Cleared so that the EINVAL below can only come from this call.
        errno = 0;
        EXPECT_EQ(ServeCommand(&record, &record, 180, transport, kTiming, clock),
                  kStatusNotCompleted);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(SameBytes(record, before));
        EXPECT_TRUE(transport.requests.empty());
    }
}

TEST(ServeCommand, RefusesMissingRecords) {
    KrIpmiRecord record = ProbeRecord();
    FakeClock clock;
    ScriptedTransport transport({Answer(0xDB, 0x00)});
    // Each pointer is null in turn while the other is valid, and the empty request list shows that
    // both are checked before anything is sent.
    EXPECT_EQ(ServeCommand(nullptr, &record, 0, transport, kTiming, clock), kStatusNotCompleted);
    EXPECT_EQ(ServeCommand(&record, nullptr, 0, transport, kTiming, clock), kStatusNotCompleted);
    EXPECT_TRUE(transport.requests.empty());
}

TEST(ServeCommand, SendsTheRequestAndPutsTheAnswerIntoTheSameRecord) {
    KrIpmiRecord record = ProbeRecord();
    // Values other than zero here make the comparison of the first 28 bytes reveal a record that
    // was cleared or rebuilt.
    record.control_word = 0x12345678;
    record.reserved_head[3] = 0x5A;
    const KrIpmiRecord before = record;
    FakeClock clock;
    ScriptedTransport transport({Answer(0xDB, 0xD4, {0xAA, 0xBB})});

    // The completion code 0xD4 is an error from the controller, yet the status is completed: the
    // status tells whether an answer came, not whether the command succeeded.
    EXPECT_EQ(ServeCommand(&record, &record, 180, transport, kTiming, clock), kStatusCompleted);

    ASSERT_EQ(transport.requests.size(), 1u);
    const CommandRequest& sent = transport.requests[0];
    EXPECT_EQ(sent.net_fn, 0x30);
    EXPECT_EQ(sent.command, 0xDB);
    // The length 12 is given because the text holds NUL bytes, at which a plain literal would end.
    EXPECT_EQ(std::string(sent.command_data, sent.command_data + sent.command_data_length),
              std::string("\x00\x01\x04\x00\x04\x00\x00\x00test", 12));
    // Three leading bytes plus the two data bytes 0xAA and 0xBB make 5. The first byte is 0xC4,
    // the response network function 0x31 << 2.
    EXPECT_EQ(record.response_data_length, 5u);
    EXPECT_EQ(std::vector<uint8_t>(record.data, record.data + 5),
              (std::vector<uint8_t>{0xC4, 0xDB, 0xD4, 0xAA, 0xBB}));
    EXPECT_EQ(0, std::memcmp(&record, &before, 28)) << "first 24 bytes and the request data length";
    // Bytes past the answer still hold the old request, so a caller must go by
    // response_data_length.
    EXPECT_EQ(0, std::memcmp(record.data + 5, before.data + 5, sizeof record.data - 5));
}

TEST(ServeCommand, CopiesIntoASeparateResponseRecord) {
    const KrIpmiRecord request = ProbeRecord();
    KrIpmiRecord response{};
    // The fill gives the response record a length of 0x77777777, far beyond what a request may ask
    // for. Completion therefore requires the capacity to come from the request record, which says
    // 7.
    std::memset(&response, 0x77, sizeof response);
    const KrIpmiRecord response_before = response;
    FakeClock clock;
    ScriptedTransport transport({Answer(0xDB, 0x00)});

    EXPECT_EQ(ServeCommand(&request, &response, 0, transport, kTiming, clock), kStatusCompleted);

    EXPECT_TRUE(SameBytes(request, ProbeRecord()));
    EXPECT_EQ(response.response_data_length, 3u);
    EXPECT_EQ(std::vector<uint8_t>(response.data, response.data + 3),
              (std::vector<uint8_t>{0xC4, 0xDB, 0x00}));
    EXPECT_EQ(0, std::memcmp(&response, &response_before, 28));
    EXPECT_EQ(0,
              std::memcmp(response.data + 3, response_before.data + 3, sizeof response.data - 3));
}

// errno says why: no answer in time, or the failure's own reason.
TEST(ServeCommand, LeavesTheRecordAloneWhenNoAnswerCame) {
    struct Case {
        ExchangeStatus status;
        int failure_errno;  // set by the transport
        int expected_errno;
    };
    // A time-out becomes ETIMEDOUT, and a failure passes on its own errno. A failure that left
    // errno at 0 becomes EIO, so the caller still gets a reason.
    for (const Case& c : {Case{ExchangeStatus::TimedOut, 0, ETIMEDOUT},
                          Case{ExchangeStatus::Failed, ECONNREFUSED, ECONNREFUSED},
                          Case{ExchangeStatus::Failed, ETIMEDOUT, ETIMEDOUT},
                          Case{ExchangeStatus::Failed, 0, EIO}}) {
        SCOPED_TRACE(c.expected_errno);
        KrIpmiRecord record = ProbeRecord();
        FakeClock clock;
        ExchangeResult no_answer = NoAnswer(c.status);
        no_answer.failure_errno = c.failure_errno;
        ScriptedTransport transport({no_answer});
        errno = 0;
        EXPECT_EQ(ServeCommand(&record, &record, 3, transport, kTiming, clock),
                  kStatusNotCompleted);
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_TRUE(SameBytes(record, ProbeRecord()));
    }
}

TEST(ServeCommand, ResendsTheSameRequestWhileBusyAndKeepsTheFinalAnswer) {
    KrIpmiRecord record = ProbeRecord();
    FakeClock clock;
    // A time-out between two busy answers (0xC0) must not end the attempts: three results are
    // passed over and the fourth is kept, which gives the four requests counted below.
    ScriptedTransport transport({Answer(0xDB, 0xC0), NoAnswer(ExchangeStatus::TimedOut),
                                 Answer(0xDB, 0xC0), Answer(0xDB, 0x00, {0x01})});

    EXPECT_EQ(ServeCommand(&record, &record, 180, transport, kTiming, clock), kStatusCompleted);

    ASSERT_EQ(transport.requests.size(), 4u);
    // Request and response share one record here. Writing a busy answer back before the next send
    // would put 0xC0 over data[2], the first command data byte, and the resent request would
    // differ.
    for (const CommandRequest& sent : transport.requests) {
        EXPECT_EQ(std::string(sent.command_data, sent.command_data + sent.command_data_length),
                  std::string("\x00\x01\x04\x00\x04\x00\x00\x00test", 12));
    }
    EXPECT_EQ(record.data[2], 0x00);
    EXPECT_EQ(record.response_data_length, 4u);
}

}  // namespace
}  // namespace krvekkcs::test
