/*
 * Translates between the caller's fixed-size record and the form in which a command is sent.
 * ParseRequest checks type, address and lengths before it copies anything, and WriteResponse later
 * relies on the network function, LUN and capacity it saved.
 */
#include "record.h"

#include <algorithm>
#include <cstring>

namespace krvekkcs {

std::optional<CommandRequest> ParseRequest(const KrIpmiRecord& record) {
    if (record.request_type != kRequestType || record.responder_address != kBmcAddress)
        return std::nullopt;
    if (record.request_data_length < kMinRequestLength ||
        record.request_data_length > kRecordDataCapacity) {
        return std::nullopt;
    }
    if (record.response_data_length < kMinResponseLength ||
        record.response_data_length > kRecordDataCapacity) {
        return std::nullopt;
    }
    CommandRequest request;
    request.net_fn = record.data[0] >> 2;
    request.lun = record.data[0] & 0x03;
    // Odd network functions are responses; a controller is never sent one.
    if (request.net_fn & 0x01) return std::nullopt;
    request.command = record.data[1];
    // The length check above keeps this from wrapping below zero and caps it at 38, the size of
    // command_data.
    request.command_data_length = record.request_data_length - kMinRequestLength;
    std::memcpy(request.command_data, record.data + kMinRequestLength, request.command_data_length);
    request.response_capacity = record.response_data_length;
    return request;
}

void WriteResponse(const CommandRequest& request, const uint8_t* raw_response,
                   size_t raw_response_length, KrIpmiRecord& response) {
    // One byte of the capacity goes to the netfn/lun byte, so a capacity of 3 leaves room for just
    // the command echo and completion code.
    const size_t capacity = std::clamp(
        request.response_capacity, static_cast<size_t>(kMinResponseLength), kRecordDataCapacity);
    const size_t raw_bytes = std::min(raw_response_length, capacity - 1);
    response.data[0] = static_cast<uint8_t>(((request.net_fn | 0x01) << 2) | request.lun);
    std::memcpy(response.data + 1, raw_response, raw_bytes);
    response.response_data_length = static_cast<uint32_t>(1 + raw_bytes);
}

}  // namespace krvekkcs
