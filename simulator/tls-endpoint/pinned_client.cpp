/*
 * Decides during a TLS handshake whether the client may connect. RequirePinnedClient installs
 * VerifyAgainstStore in place of OpenSSL's own chain verification, and that callback passes the
 * presented certificate to CheckPinnedClient, logs the reason and turns the decision into 1 or 0.
 * Calls share only the path, through a pointer that the context holds.
 */
#include "pinned_client.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "openssl_owners.h"

namespace vek::sim {
namespace {

std::string SubjectOf(X509* certificate) {
    char text[256] = "";
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

bool WithinValidity(X509* certificate) {
    // X509_cmp_current_time returns 0 for a time it cannot parse, so the strict comparisons put a
    // malformed date outside the period.
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

int VerifyAgainstStore(X509_STORE_CTX* store_context, void* argument) {
    const auto* stored_path = static_cast<const std::string*>(argument);
    X509* presented = X509_STORE_CTX_get0_cert(store_context);
    PinnedClientDecision decision = CheckPinnedClient(presented, *stored_path);
    std::fprintf(stderr, "tls endpoint: %s\n", decision.reason.c_str());
    if (decision.accepted) return 1;
    X509_STORE_CTX_set_error(store_context, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

}  // namespace

PinnedClientDecision CheckPinnedClient(X509* presented, const std::string& stored_path) {
    if (presented == nullptr) return {false, "refused a client without a certificate"};
    const std::string subject = SubjectOf(presented);
    BioPtr file(BIO_new_file(stored_path.c_str(), "r"));
    if (!file) {
        // The error queue belongs to the thread, so a leftover entry could show up in a later,
        // unrelated report.
        ERR_clear_error();
        return {false,
                "refused client " + subject + ": no client certificate stored in " + stored_path};
    }
    // Each read continues where the last one stopped, so the file may hold several certificates;
    // the first match decides.
    while (X509Ptr stored{PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)}) {
        if (X509_cmp(presented, stored.get()) != 0) continue;
        if (!WithinValidity(presented))
            return {false, "refused client " + subject + ": outside its validity period"};
        return {true, "accepted the stored client certificate " + subject};
    }
    // The loop ends on the end of the file, which OpenSSL queues as an error.
    ERR_clear_error();
    return {false, "refused client " + subject + ": not the certificate stored in " + stored_path};
}

void RequirePinnedClient(SSL_CTX* context, const std::string& stored_path) {
    // SSL_VERIFY_PEER alone would let a client that sends no certificate finish the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(context, &VerifyAgainstStore,
                                     const_cast<std::string*>(&stored_path));
}

}  // namespace vek::sim
