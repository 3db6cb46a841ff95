// The endpoint's trust in clients: exactly the certificate that the
// certificate module last stored, read afresh for every handshake.
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace vek::sim {

// Why a presented client certificate is or is not the pinned one.
struct PinnedClientDecision {
    bool accepted = false;
    std::string reason;  // for the endpoint's log
};

// Accepts `presented` only if it is, byte for byte in DER, one of the
// certificates in the PEM file at `stored_path` and inside its validity
// period. No chain is built: the stored text is the only trust anchor, and a
// certificate merely issued by it or sharing its subject is refused. A missing
// or unreadable file trusts nobody.
PinnedClientDecision CheckPinnedClient(X509* presented, const std::string& stored_path);

// Makes `context` require a client certificate and decide on it with
// CheckPinnedClient against `stored_path`, which must outlive the context.
// The decision is written to standard error.
void RequirePinnedClient(SSL_CTX* context, const std::string& stored_path);

}  // namespace vek::sim
