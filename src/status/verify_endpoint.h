// Where `vekcertprov-status --verify` finds the controller's TLS endpoint:
// --endpoint, else the environment variable VEKCERTPROV_ENDPOINT, else
// `endpoint=HOST[:PORT]` in the status settings file, else the controller's
// own LAN address (asked over IPMI) and port 443.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vek::status {

constexpr std::uint16_t kDefaultTlsPort = 443;
constexpr const char* kEndpointVariable = "VEKCERTPROV_ENDPOINT";

struct HostAndPort {
    std::string host;
    std::uint16_t port = kDefaultTlsPort;
};

// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT"; a bare IPv6 address takes
// port 443. Nothing for an empty host, blanks or control characters, or a
// port outside 1 to 65535; `reason` then says what is wrong.
std::optional<HostAndPort> ParseHostAndPort(const std::string& text, std::string* reason);

// "host:port", with brackets around an IPv6 address.
std::string EndpointText(const HostAndPort& endpoint);

struct EndpointChoice {
    std::optional<HostAndPort> endpoint;
    std::string source;  // where it came from, for the detail line
    std::string reason;  // why there is none
};

// The endpoint from the first source that names one. `option` is the
// --endpoint value (empty when not given); a source that names a wrong one
// is an error, not a reason to try the next.
EndpointChoice ChooseEndpoint(const std::string& option, const std::string& settings_path);

// The `endpoint` of a settings file's text: `KEY=VALUE` lines, blank lines
// and `#` comments; any other key refuses the file. Empty when not set.
bool EndpointSetting(const std::string& text, std::string* endpoint, std::string* reason);

}  // namespace vek::status
