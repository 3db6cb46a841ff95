/*
 * Builds a server key, a self-signed certificate for it and that certificate's PEM text.
 * MakeServerIdentity generates the key first, because the certificate carries its public half and
 * is signed with its private half. The helpers report failure as false and leave the details in
 * OpenSSL's error queue, from which OpenSslError composes the caller's message.
 */
#include "server_identity.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace vek::sim {
namespace {

constexpr long kValidBeforeNowSeconds = 60L * 60;  // tolerates a clock a little behind
constexpr long kValidDays = 30;

// Reports the oldest queued error and discards the rest, so that they cannot turn up in a later
// message.
std::string OpenSslError(const std::string& what) {
    char text[256] = "no OpenSSL error queued";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return what + ": " + text;
}

bool AddExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate because it is self-signed; the "hash" key
    // identifier is computed from the public key found there.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    // X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool SetRandomSerial(X509* certificate) {
    BignumPtr serial(BN_new());
    // 64 random bits, top bit clear so that the DER integer stays positive.
    return serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

}  // namespace

std::optional<ServerIdentity> MakeServerIdentity(const std::string& host_name, std::string& error) {
    ServerIdentity identity;
    identity.key.reset(EVP_EC_gen("P-256"));
    if (!identity.key) {
        error = OpenSslError("generating the server key");
        return std::nullopt;
    }
    identity.certificate.reset(X509_new());
    X509* certificate = identity.certificate.get();
    X509_NAME* subject = certificate ? X509_get_subject_name(certificate) : nullptr;
    const auto* common_name = reinterpret_cast<const unsigned char*>(host_name.c_str());
    // The chain stops at the first failure, and its order matters: the subject is complete before
    // it is copied as issuer, the public key is set before its hash is taken, and the signature
    // comes last because it covers everything else. Version 2 encodes X.509 v3, which extensions
    // need.
    const bool built =
        subject != nullptr && X509_set_version(certificate, 2) == 1 &&
        SetRandomSerial(certificate) &&
        X509_gmtime_adj(X509_getm_notBefore(certificate), -kValidBeforeNowSeconds) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(certificate), kValidDays, 0, nullptr) != nullptr &&
        X509_set_pubkey(certificate, identity.key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Simulated controller"),
                                   -1, -1, 0) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, common_name, -1, -1, 0) == 1 &&
        X509_set_issuer_name(certificate, subject) == 1 &&
        AddExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:" + host_name) &&
        AddExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") &&
        AddExtension(certificate, NID_key_usage, "critical,digitalSignature") &&
        AddExtension(certificate, NID_ext_key_usage, "serverAuth") &&
        AddExtension(certificate, NID_subject_key_identifier, "hash") &&
        X509_sign(certificate, identity.key.get(), EVP_sha256()) > 0;
    if (!built) {
        error = OpenSslError("building the server certificate");
        return std::nullopt;
    }

    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!memory || PEM_write_bio_X509(memory.get(), certificate) != 1) {
        error = OpenSslError("writing the server certificate as PEM");
        return std::nullopt;
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &text);
    // The memory BIO owns these bytes and does not null-terminate them, so they are copied by
    // length before it is freed.
    identity.certificate_pem.assign(text, static_cast<std::size_t>(length));
    return identity;
}

}  // namespace vek::sim
