// One HTTPS request to the controller with the agent's client certificate,
// trusting only the server certificate fetched from the controller, within
// one time limit for connecting, the handshake and the answer. Shared by
// `vekcertprov-status --verify` and the example agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "status/bundle_credentials.h"

namespace vek::status {

struct ControllerEndpoint {
    std::string address;  // host name or numeric IPv4 or IPv6 address to connect to
    std::uint16_t port = 0;
    // The name to verify (and send as SNI); empty: `address` itself, checked
    // as an IP address when it is numeric, else as a host name.
    std::string server_name;
    std::string request_path = "/";
};

// How the request ended.
enum class MutualTlsResult {
    kAccepted,           // the controller answered the request over the connection
    kRefused,            // the controller ended the handshake or the request with an alert
    kServerNotVerified,  // the server is not the fetched certificate's holder or has another name
    kUnreachable,        // no connection: refused, no route, or no such host
    kTimedOut,           // the time limit passed while connecting, in the handshake or the answer
    kFailed,             // anything else (the client's own set-up, a connection closed early)
};

struct MutualTlsOutcome {
    MutualTlsResult result = MutualTlsResult::kFailed;
    std::string protocol;     // for example "TLSv1.3"
    std::string cipher;       // for example "TLS_AES_256_GCM_SHA384"
    std::string status_line;  // the answer's first line, for example "HTTP/1.1 200 OK"
    std::string body;
    std::string alert;  // kRefused: the alert the controller sent, for example "bad certificate"
    std::string error;  // all but kAccepted: at which step and why
};

// Connects to the first address of `endpoint` that takes the connection,
// verifies the server against the PEM certificates in
// `server_certificates_pem` alone (no system trust store) and against the
// name or address, sends a GET request with `credentials` as the client
// certificate and reads the whole answer; everything within `time_limit`.
MutualTlsOutcome RequestOverMutualTls(const ControllerEndpoint& endpoint,
                                      const std::string& server_certificates_pem,
                                      const BundleCredentials& credentials,
                                      std::chrono::milliseconds time_limit);

}  // namespace vek::status
