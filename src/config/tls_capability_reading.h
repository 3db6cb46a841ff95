// Reading back the TLS capability flag from the agent's INI file, for the
// status program; the tool itself only writes it.
#pragma once

#include <optional>
#include <string>

namespace vek::config {

struct TlsCapabilityReading {
    std::string ini_path;              // empty when the agent's directory is unknown
    std::optional<std::string> value;  // of "TLSCapable"; nullopt when not set
    std::string reason;                // why there is no value
};

// The flag as the host support library's INI syntax reads: section and key
// names without regard to ASCII case, blanks around the name and before the
// value ignored, ';' and '#' lines are comments; the first occurrence wins.
TlsCapabilityReading ReadTlsCapability();
// The same for an INI file's text.
std::optional<std::string> TlsCapabilityIn(const std::string& ini_text);

}  // namespace vek::config
