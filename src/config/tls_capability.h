// Where the agent's INI file keeps whether the controller can be reached over
// TLS, and the value that says it can: written by the tool, read by the
// status program.
#pragma once

namespace vek::config {

constexpr const char* kTlsCapabilitySection = "Tavik TLS Capability";
constexpr const char* kTlsCapableKey = "TLSCapable";
constexpr const char* kTlsCapableValue = "TRUE";

}  // namespace vek::config
