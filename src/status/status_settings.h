// Build-time settings of vekcertprov-status beyond the tool's fixed paths:
// its settings file and the time limit of --verify's TLS request. Compiled
// into each copy, so tests can point them elsewhere.
#pragma once

#include <chrono>

namespace vek::status {

// /etc/vekcertprov/status.conf in the shipped program.
const char* StatusSettingsPath();
// Connecting, the handshake and the answer of --verify together: 10 s in the
// shipped program.
std::chrono::milliseconds VerifyTimeLimit();

}  // namespace vek::status
