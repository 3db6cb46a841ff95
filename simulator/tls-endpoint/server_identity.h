// The key and certificate that the simulated controller's TLS endpoint
// presents, made afresh at every start.
#pragma once

#include <optional>
#include <string>

#include "openssl_owners.h"

namespace vek::sim {

struct ServerIdentity {
    EvpPkeyPtr key;
    X509Ptr certificate;
    std::string certificate_pem;  // exactly what the endpoint presents, as PEM text
};

// A P-256 key and a self-signed certificate for it (SHA-256, valid from an
// hour ago for 30 days) naming `host_name` as its subject's common name and,
// with 127.0.0.1, in its subjectAltName. Nothing on failure; `error` says why.
std::optional<ServerIdentity> MakeServerIdentity(const std::string& host_name, std::string& error);

}  // namespace vek::sim
