/*
 * Builds an RSA key and a certificate signed with that same key, then hands both to the bundle
 * writer. InstallerBlock drives the sequence: load the providers, generate the key, wrap it in an
 * EVP_PKEY, build the certificate, write the bundle. Each step needs the result of the one before,
 * and the first failure ends the run with -1. Owning pointers free whatever exists by then.
 */
#include "certificate/key_and_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "certificate/bundle_store.h"
#include "certificate/crypto_registration.h"
#include "certificate/material_settings.h"
#include "certificate/openssl_error.h"
#include "certificate/openssl_ptr.h"
#include "platform/system_log.h"

namespace vek::certificate {
namespace {

using vek::platform::LogEvent;

constexpr unsigned long kPublicExponent = 65537;
constexpr uint16_t kKeyBits = 2048;
constexpr long kCertificateVersion = 2;  // X.509 v3
constexpr int kSerialBits = 64;
constexpr long kNotBeforeOffsetSeconds = -86400;    // one day back
// 3650 * 86400 seconds; with the day before, the validity spans 3651 days.
constexpr long kNotAfterOffsetSeconds = 315360000;  // 3650 days ahead

struct SubjectEntry {
    const char* field;
    const char* value;
};
constexpr SubjectEntry kSubject[] = {
    {"C", "US"},
    {"O", "Quibro Inc."},
    {"CN", "Vek-Client"},
};

// A 64-bit random serial with its top bit set.
Asn1IntegerPtr MakeSerial() {
    // The top bit puts the number between 2^63 and 2^64 - 1, so it is never zero or negative and
    // always has the full 64 bits.
    Asn1IntegerPtr serial(ASN1_INTEGER_new());
    BignumPtr number(BN_new());
    if (!serial || !number ||
        BN_rand(number.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(number.get(), serial.get()) == nullptr) {
        LogEvent(LOG_ERR, "certificate not built: no serial number: %s",
                 OpenSslErrorText().c_str());
        return nullptr;
    }
    return serial;
}

}  // namespace
}  // namespace vek::certificate

using namespace vek::certificate;

VEK_EXPORT int PKI_RSACreateKey(uint16_t key_bits, RSA** rsa_key) {
    if (rsa_key == nullptr) return -1;
    BignumPtr exponent(BN_new());
    // The key stays in the owning pointer until generation succeeds, so a failure frees it and
    // leaves the caller's pointer alone.
    RsaPtr rsa(RSA_new());
    if (!exponent || BN_set_word(exponent.get(), kPublicExponent) != 1 || !rsa ||
        RSA_generate_key_ex(rsa.get(), key_bits, exponent.get(), nullptr) != 1) {
        LogEvent(LOG_ERR, "key not generated: RSA key of %u bits: %s", unsigned{key_bits},
                 OpenSslErrorText().c_str());
        return -1;
    }
    *rsa_key = rsa.release();
    return 0;
}

VEK_EXPORT X509* PKI_x509CreateCertificate(EVP_PKEY* private_key) {
    X509Ptr certificate(X509_new());
    if (!certificate) {
        LogEvent(LOG_ERR, "certificate not built: %s", OpenSslErrorText().c_str());
        return nullptr;
    }
    Asn1IntegerPtr serial = MakeSerial();
    if (!serial) return nullptr;

    // The setters' results are not examined: each fails only when memory runs
    // out, and the function's contract fails only at creation, the serial and
    // signing.
    X509_set_version(certificate.get(), kCertificateVersion);
    X509_set_serialNumber(certificate.get(), serial.get());
    // Both times are offsets from the current clock. Starting a day back lets a peer whose clock
    // runs somewhat behind accept the certificate at once.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), kNotBeforeOffsetSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kNotAfterOffsetSeconds);
    X509_set_pubkey(certificate.get(), private_key);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    for (const SubjectEntry& entry : kSubject) {
        // The first -1 takes the value's length up to its terminator, the second appends, and 0
        // starts a new name component, so the table's order is the order in the name.
        X509_NAME_add_entry_by_txt(subject, entry.field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(entry.value), -1, -1, 0);
    }
    // Subject and issuer must be equal for a self-signed certificate. The subject pointer belongs
    // to the certificate and is not freed here.
    X509_set_issuer_name(certificate.get(), subject);

    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    if (X509_sign(certificate.get(), private_key, EVP_sha1()) <= 0) {
        LogEvent(LOG_ERR, "certificate not signed: %s", OpenSslErrorText().c_str());
        return nullptr;
    }
    return certificate.release();
}

VEK_EXPORT int InstallerBlock(void) {
    RegisterCryptoAlgorithms();
    RSA* generated = nullptr;
    if (PKI_RSACreateKey(kKeyBits, &generated) != 0) return -1;
    RsaPtr rsa(generated);
    EvpPkeyPtr key(EVP_PKEY_new());
    // A successful assign takes over the RSA key without adding a reference, so the owning pointer
    // must let go afterwards; on failure it still owns the key and frees it.
    if (!key || EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa.get()) != 1) {
        LogEvent(LOG_ERR, "key not generated: no key container: %s", OpenSslErrorText().c_str());
        return -1;
    }
    (void)rsa.release();  // now owned by the EVP_PKEY
    X509Ptr certificate(PKI_x509CreateCertificate(key.get()));
    if (!certificate) return -1;
    // The bundle writer gets borrowed pointers; certificate and key are freed on return, and any
    // nonzero result becomes -1.
    return PKI_PKCS12Create(certificate.get(), key.get(), BundlePassword(), BundlePath()) == 0 ? 0
                                                                                               : -1;
}
