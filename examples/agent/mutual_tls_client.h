// One HTTPS request to the controller with the agent's client certificate,
// trusting only the server certificate fetched from the controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bundle_credentials.h"

namespace vek::agent {

struct ControllerEndpoint {
    std::string address;  // numeric IPv4 or IPv6 address to connect to
    std::uint16_t port = 0;
    std::string server_name;  // name to verify (and send as SNI); empty: verify the address
    std::string request_path = "/";
};

struct MutualTlsOutcome {
    std::string protocol;     // for example "TLSv1.3"
    std::string cipher;       // for example "TLS_AES_256_GCM_SHA384"
    std::string status_line;  // the answer's first line, for example "HTTP/1.1 200 OK"
    std::string body;
};

// Connects, verifies the server against `server_certificate_path` alone (no
// system trust store) and against the name or address, sends a GET request
// with `credentials` as the client certificate and reads the whole answer.
// Nothing on failure; `error` says at which step and why.
std::optional<MutualTlsOutcome> RequestOverMutualTls(const ControllerEndpoint& endpoint,
                                                     const std::string& server_certificate_path,
                                                     const BundleCredentials& credentials,
                                                     std::string& error);

}  // namespace vek::agent
