// Shared pieces of the tests against the simulated controller.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "krvekkcs.h"
#include "record_builders.h"
#include "simulator/testing/simulated_controller.h"
#include "testkit/process_runner.h"

namespace krvekkcs::test {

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

}  // namespace krvekkcs::test
