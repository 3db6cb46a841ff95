// Reading the request out of a record and writing the response back.
#include "record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace krvekkcs {
namespace {

// A request of ten bytes: 0xC0 is network function 0x30 shifted left by two with LUN 0, then come
// command 0xDB and eight bytes of command data. The tests change single fields of it.
KrIpmiRecord CertificateRequest() {
    KrIpmiRecord record{};
    record.control_word = 0xFFFFFFFFu;
    record.request_type = 11;
    record.responder_address = 0x20;
    const uint8_t data[] = {0xC0, 0xDB, 0x01, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x36, 0x00};
    std::memcpy(record.data, data, sizeof data);
    record.request_data_length = sizeof data;
    record.response_data_length = 35;
    return record;
}

TEST(ParseRequest, SplitsNetworkFunctionLunCommandAndData) {
    KrIpmiRecord record = CertificateRequest();
    // The upper six bits hold the network function and the lower two the LUN: 0xC2 splits into
    // 0x30 and 2.
    record.data[0] = 0xC0 | 0x02;  // LUN 2
    const auto request = ParseRequest(record);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->net_fn, 0x30);
    EXPECT_EQ(request->lun, 2);
    EXPECT_EQ(request->command, 0xDB);
    ASSERT_EQ(request->command_data_length, 8u);
    EXPECT_EQ(std::vector<uint8_t>(request->command_data, request->command_data + 8),
              (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x36, 0x00}));
    EXPECT_EQ(request->response_capacity, 35u);
}

// The shortest request is network function and command with no data, hence a data length of 0 for
// 2 bytes. The shortest response has room for network function, command and completion code. At
// the upper end, both may fill all 40 bytes.
TEST(ParseRequest, AcceptsTheLengthLimits) {
    for (uint32_t request_length : {2u, 40u}) {
        for (uint32_t response_length : {3u, 40u}) {
            KrIpmiRecord record = CertificateRequest();
            record.request_data_length = request_length;
            record.response_data_length = response_length;
            const auto request = ParseRequest(record);
            ASSERT_TRUE(request) << request_length << "/" << response_length;
            EXPECT_EQ(request->command_data_length, request_length - 2);
            EXPECT_EQ(request->response_capacity, response_length);
        }
    }
}

// The expected length is raw_length plus one, for the network function byte put in front, cut to
// the capacity. For example, 34 raw bytes become 35, while 30 raw bytes with a capacity of 7
// become 7.
struct WriteCase {
    std::string name;
    size_t raw_length;  // command echo + completion code + data, as received
    uint32_t capacity;  // the caller's response data length
    uint32_t expected_length;
};

TEST(WriteResponse, WritesWhatFitsTheCapacityAndTheRecord) {
    const std::vector<WriteCase> cases = {
        {"completion code only", 2, 7, 3}, {"fits exactly", 6, 7, 7},
        {"cut to the capacity", 30, 7, 7}, {"download chunk", 34, 35, 35},
        {"all 40 bytes", 39, 40, 40},      {"longer than the record", 300, 40, 40},
    };
    std::vector<uint8_t> raw(300);
    // The bytes that can reach the record, 1 to 39, all differ, so a copy that is shifted by one
    // place cannot pass.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i + 1);
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        KrIpmiRecord request_record = CertificateRequest();
        request_record.response_data_length = c.capacity;
        const auto request = ParseRequest(request_record);
        ASSERT_TRUE(request);
        // Exactly one record on the heap, so that a write past it is caught
        // by the address sanitizer as well as by the check below.
        auto response = std::make_unique<KrIpmiRecord>();
        // None of the raw bytes that may be copied has the value 0xEE, so any byte written outside
        // the expected range shows up against the copy taken next.
        std::memset(response.get(), 0xEE, sizeof(KrIpmiRecord));
        const KrIpmiRecord before = *response;

        WriteResponse(*request, raw.data(), c.raw_length, *response);

        EXPECT_EQ(response->response_data_length, c.expected_length);
        EXPECT_EQ(response->data[0], 0xC4);  // network function 0x31 (response), LUN 0
        // The raw answer begins at data[1]: the command echo lands there and the completion code
        // in data[2].
        EXPECT_EQ(0, std::memcmp(response->data + 1, raw.data(), c.expected_length - 1));
        // Everything behind the response must be untouched. With an expected length of 7, these
        // are bytes 7 to 39; with 40, nothing is left to compare.
        EXPECT_EQ(0,
                  std::memcmp(response->data + c.expected_length, before.data + c.expected_length,
                              sizeof(before.data) - c.expected_length));
        EXPECT_EQ(0, std::memcmp(response.get(), &before, 24))
            << "the first 24 bytes are the caller's";
        EXPECT_EQ(response->request_data_length, before.request_data_length);
    }
}

// Request and response are the same record here, so the answer is written over the request it was
// parsed from. The first byte goes from 0x1B to 0x1F: network function 0x06 becomes 0x07, and LUN
// 3 stays.
TEST(WriteResponse, KeepsTheLunInTheResponseNetworkFunction) {
    KrIpmiRecord record = CertificateRequest();
    record.data[0] = (0x06 << 2) | 0x03;
    const auto request = ParseRequest(record);
    ASSERT_TRUE(request);
    const uint8_t raw[] = {0xDB, 0x00};
    WriteResponse(*request, raw, sizeof raw, record);
    EXPECT_EQ(record.data[0], (0x07 << 2) | 0x03);
}

}  // namespace
}  // namespace krvekkcs
