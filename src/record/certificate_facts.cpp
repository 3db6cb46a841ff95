// What the record and the status program say about a certificate, and the
// bundle read that gives it: fingerprint, serial, validity and subject, never
// the certificate body or the key.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>

#include "certificate/crypto_registration.h"
#include "certificate/openssl_ptr.h"
#include "platform/capped_file_read.h"
#include "platform/system_log.h"
#include "record/run_record.h"

namespace vek::record {
namespace {

using vek::certificate::BioPtr;
using vek::certificate::EvpPkeyPtr;
using vek::certificate::Pkcs12Ptr;
using vek::certificate::X509Ptr;

// BIO_get_mem_data lends a pointer into the BIO's own buffer, which has no closing NUL to rely on.
// The text is copied by length, so it outlives the BIO.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) return {};
    return std::string(data, static_cast<size_t>(length));
}

std::optional<std::string> TimeText(const ASN1_TIME* time) {
    struct tm utc {};
    // The null check matters: ASN1_TIME_to_tm takes a null time to mean the current time and would
    // succeed.
    if (time == nullptr || ASN1_TIME_to_tm(time, &utc) != 1) return std::nullopt;
    // timegm reads the fields as UTC whatever the process's time zone is; mktime would shift them.
    const std::string text = Rfc3339Utc(static_cast<int64_t>(timegm(&utc)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::string HexText(const unsigned char* bytes, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA5 becomes "a5".
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

BundleRead Failed(BundleState state, std::string reason) {
    // The reason says it all; OpenSSL's queue is not left for a later caller to misread.
    ERR_clear_error();
    BundleRead read;
    read.state = state;
    read.reason = std::move(reason);
    return read;
}

}  // namespace

// Hashes the certificate's DER encoding, giving 64 hex digits. An empty string means failure,
// which FactsOf checks for at its end.
std::string CertificateSha256(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    return HexText(digest, length);
}

// Hashes the bytes as they are, so for a bundle it identifies the file, not the certificate
// inside: the same certificate packed again usually gives another value. Empty on failure, which
// LookAtBundle takes as no bundle present.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return HexText(digest, length);
}

// All or nothing: a fact that cannot be produced makes the whole result nullopt, so callers do not
// meet half-filled facts.
std::optional<CertificateFacts> FactsOf(X509* certificate) {
    if (certificate == nullptr) return std::nullopt;
    CertificateFacts facts;
    facts.sha256 = CertificateSha256(certificate);
    // The serial as `openssl x509 -serial` prints it.
    const BioPtr serial(BIO_new(BIO_s_mem()));
    // Two uppercase hex digits for each byte, so serial 10 is written "0A".
    if (!serial || i2a_ASN1_INTEGER(serial.get(), X509_get0_serialNumber(certificate)) < 0)
        return std::nullopt;
    facts.serial = BioText(serial.get());
    const auto not_before = TimeText(X509_get0_notBefore(certificate));
    const auto not_after = TimeText(X509_get0_notAfter(certificate));
    if (!not_before || !not_after) return std::nullopt;
    facts.not_before = *not_before;
    facts.not_after = *not_after;
    // One line, RFC 2253; bytes beyond ASCII escaped, so the text is plain.
    const BioPtr subject(BIO_new(BIO_s_mem()));
    // RFC 2253 lists the name from its last part to its first: a subject stored as C=DE,
    // O=Example, CN=ap1 is written "CN=ap1,O=Example,C=DE".
    if (!subject || X509_NAME_print_ex(subject.get(), X509_get_subject_name(certificate), 0,
                                       XN_FLAG_RFC2253) < 0)
        return std::nullopt;
    facts.subject = BioText(subject.get());
    // The subject is not tested, since a certificate may have an empty one.
    if (facts.sha256.empty() || facts.serial.empty()) return std::nullopt;
    return facts;
}

// Turns each way the capped read can end into a bundle state with a reason that names the path;
// only a complete read goes on to OpenBundle.
BundleRead ReadBundle(const std::string& path, const char* password) {
    using vek::platform::CappedReadState;
    const vek::platform::CappedRead file = vek::platform::ReadCappedFile(path, kMostBundleBytes);
    switch (file.state) {
        case CappedReadState::kRead:
            return OpenBundle(file.bytes, path, password);
        case CappedReadState::kMissing:
            return Failed(BundleState::kMissing, "no bundle at " + path);
        case CappedReadState::kNotRegular:
            return Failed(BundleState::kNotOpened, "the bundle " + path + " is not a regular file");
        case CappedReadState::kTooLarge:
            return Failed(BundleState::kNotOpened,
                          "the bundle " + path + " is too large for PKCS#12");
        case CappedReadState::kCannotOpen:
            // Missing rights get a state of their own, so a caller can tell them from other open
            // errors without parsing the reason.
            if (file.error == EACCES || file.error == EPERM)
                return Failed(BundleState::kNoPermission,
                              "no permission to read the bundle " + path);
            return Failed(BundleState::kUnreadable,
                          "cannot open the bundle " + path + ": " +
                              vek::platform::ErrnoText(file.error).c_str());
        // Leaves the switch for the shared return below it. With no default case, a compiler can
        // warn when a new read state is not handled.
        case CappedReadState::kCannotRead:
            break;
    }
    return Failed(BundleState::kUnreadable, "cannot read the bundle " + path + ": " +
                                                vek::platform::ErrnoText(file.error).c_str());
}

// Decodes and decrypts from memory; the path serves only the wording of the reasons. Each failure
// after the algorithms are registered goes through Failed, which also empties OpenSSL's error
// queue.
BundleRead OpenBundle(const std::string& bytes, const std::string& path, const char* password) {
    // Has to come before PKCS12_parse, which looks up the ciphers and digests the bundle was made
    // with.
    vek::certificate::RegisterCryptoAlgorithms();
    // The BIO refers to the bytes without copying them, so they must stay alive and unchanged
    // while it is read. Its length is an int, so a caller must keep the size within that range.
    const BioPtr input(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!input) return Failed(BundleState::kNotOpened, "out of memory reading the bundle " + path);
    const Pkcs12Ptr bundle(d2i_PKCS12_bio(input.get(), nullptr));
    if (!bundle) return Failed(BundleState::kNotOpened, "the bundle " + path + " is not PKCS#12");
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    // The null last argument means further CA certificates in the bundle are not handed back. On
    // failure key and certificate stay null, so there is nothing to free.
    if (PKCS12_parse(bundle.get(), password, &key, &certificate, nullptr) != 1) {
        return Failed(BundleState::kNotOpened,
                      "the bundle " + path + " does not open with the bundle password");
    }
    // Both owners are set up before the next check, so the key is freed even when there is no
    // certificate.
    const EvpPkeyPtr owned_key(key);  // only the certificate is described
    const X509Ptr owned_certificate(certificate);
    // PKCS12_parse can succeed without giving a certificate, for instance when the bundle holds
    // only a key.
    if (!owned_certificate)
        return Failed(BundleState::kNotOpened, "the bundle " + path + " holds no certificate");
    std::optional<CertificateFacts> facts = FactsOf(owned_certificate.get());
    if (!facts)
        return Failed(BundleState::kNotOpened,
                      "the certificate in the bundle " + path + " cannot be described");
    BundleRead read;
    read.state = BundleState::kOpened;
    read.certificate = std::move(facts);
    return read;
}

}  // namespace vek::record
