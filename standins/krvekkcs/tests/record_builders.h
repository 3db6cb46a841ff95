// Records and command data for the library's tests, with nothing of the
// simulated controller: the unit tests use them too.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "krvekkcs.h"
#include "testkit/certificate_command_data.h"

namespace krvekkcs::test {

using vek::test::UploadChunkData;

inline KrIpmiRecord Request(uint8_t net_fn, uint8_t command,
                            const std::vector<uint8_t>& command_data,
                            uint32_t response_length = 40) {
    KrIpmiRecord record{};
    record.request_type = 11;
    record.responder_address = 0x20;
    record.data[0] = static_cast<uint8_t>(net_fn << 2);
    record.data[1] = command;
    if (!command_data.empty())
        std::memcpy(record.data + 2, command_data.data(), command_data.size());
    record.request_data_length = static_cast<uint32_t>(2 + command_data.size());
    record.response_data_length = response_length;
    return record;
}

inline std::vector<uint8_t> ResponseBytes(const KrIpmiRecord& record) {
    return std::vector<uint8_t>(record.data, record.data + record.response_data_length);
}

// Get Session Info for the current session (network function App, 0x3D):
// completion code, session handle, possible sessions, active sessions, ...
inline constexpr uint8_t kNetFnApp = 0x06;
inline constexpr uint8_t kGetDeviceId = 0x01;
inline constexpr uint8_t kGetSessionInfo = 0x3D;
inline constexpr uint8_t kNetFnCertificate = 0x30;
inline constexpr uint8_t kCertificateCommand = 0xDB;

}  // namespace krvekkcs::test
