// Shared pieces of the tests against the simulated controller.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "krvekkcs.h"
#include "support/process_runner.h"
#include "support/simulated_controller.h"

namespace krvekkcs::test {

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

// The hex bytes ipmitool printed for a raw command that succeeded.
inline std::vector<uint8_t> HexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream tokens(text);
    std::string token;
    while (tokens >> token) bytes.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    return bytes;
}

// ipmitool raw <bytes...> against `controller`: a client nobody here wrote.
inline vek::test::ProcessResult Ipmitool(const vek::test::SimulatedController& controller,
                                         const std::vector<std::string>& raw_arguments) {
    std::vector<std::string> arguments = controller.IpmitoolArguments();
    arguments.push_back("raw");
    arguments.insert(arguments.end(), raw_arguments.begin(), raw_arguments.end());
    return vek::test::RunProcess(arguments);
}

// Get Session Info for the current session (network function App, 0x3D):
// completion code, session handle, possible sessions, active sessions, ...
inline constexpr uint8_t kNetFnApp = 0x06;
inline constexpr uint8_t kGetDeviceId = 0x01;
inline constexpr uint8_t kGetSessionInfo = 0x3D;
inline constexpr uint8_t kNetFnCertificate = 0x30;
inline constexpr uint8_t kCertificateCommand = 0xDB;

}  // namespace krvekkcs::test
