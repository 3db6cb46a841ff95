// The request a KrIpmiRecord describes, and how a response goes back into one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "krvekkcs.h"

namespace krvekkcs {

inline constexpr uint32_t kRequestType = 11;
inline constexpr uint8_t kBmcAddress = 0x20;
inline constexpr size_t kRecordDataCapacity = sizeof(KrIpmiRecord::data);  // 40
inline constexpr uint32_t kMinRequestLength = 2;                           // netfn/lun and command
inline constexpr uint32_t kMinResponseLength = 3;  // netfn/lun, command, completion code

struct CommandRequest {
    uint8_t net_fn = 0;
    uint8_t lun = 0;
    uint8_t command = 0;
    uint8_t command_data[kRecordDataCapacity - kMinRequestLength] = {};
    size_t command_data_length = 0;
    size_t response_capacity = 0;  // bytes the caller has room for, from the netfn/lun byte on
};

// The request in `record`, or nothing when the record is not a request this
// library serves (wrong request type or responder address, lengths out of
// range, a response network function).
std::optional<CommandRequest> ParseRequest(const KrIpmiRecord& record);

// Writes a completed exchange into `response`: data[0] the response network
// function and LUN, then `raw_response` (command echo, completion code, data)
// as far as the request's capacity allows, and response_data_length to the
// bytes written. Nothing else in the record changes. `raw_response_length`
// must be at least 2.
void WriteResponse(const CommandRequest& request, const uint8_t* raw_response,
                   size_t raw_response_length, KrIpmiRecord& response);

}  // namespace krvekkcs
