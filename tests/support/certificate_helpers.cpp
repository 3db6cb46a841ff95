/*
 * Makes keys and certificates through the tool's C-style functions, reads them back from bundles,
 * and puts each raw OpenSSL pointer into an owner before a test sees it. The suite fixture keeps
 * one such pair in static members, filled before the first test and released after the last. The
 * remaining helpers turn a certificate into PEM or DER bytes and run shell commands.
 */
#include "support/certificate_helpers.h"

#include <sys/wait.h>
#include <cstdio>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "certificate/bundle_store.h"
#include "certificate/key_and_certificate.h"

namespace vek::test {

certificate::EvpPkeyPtr MakeKey(int bits) {
    RSA* rsa = nullptr;
    if (PKI_RSACreateKey(static_cast<uint16_t>(bits), &rsa) != 0) return nullptr;
    certificate::EvpPkeyPtr key(EVP_PKEY_new());
    // A successful assign makes the EVP_PKEY own the RSA key; only when it fails, or there is no
    // EVP_PKEY, must the RSA key be freed here.
    if (!key || EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa) != 1) {
        RSA_free(rsa);
        return nullptr;
    }
    return key;
}

certificate::X509Ptr MakeCertificate(EVP_PKEY* key) {
    return certificate::X509Ptr(PKI_x509CreateCertificate(key));
}

namespace {

ExtractedMaterial Owned(int result, EVP_PKEY* key, X509* certificate) {
    ExtractedMaterial material;
    material.result = result;
    material.key.reset(key);
    material.certificate.reset(certificate);
    return material;
}

}  // namespace

ExtractedMaterial ExtractFromBundle(const std::string& path, const char* password) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    const int result = PKI_ExtractFromPKCS12(path.c_str(), password, &key, &certificate);
    return Owned(result, key, certificate);
}

ExtractedMaterial ExtractFixedBundle() {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    const int result = ExtractCertificateAndKey(&key, &certificate);
    return Owned(result, key, certificate);
}

certificate::EvpPkeyPtr SharedKeyAndCertificateTest::key_;
certificate::X509Ptr SharedKeyAndCertificateTest::certificate_;

void SharedKeyAndCertificateTest::SetUpTestSuite() {
    key_ = MakeKey();
    // A failed key leaves both members null instead of passing null on; SetUp then fails each test
    // before its body runs.
    certificate_ = key_ ? MakeCertificate(key_.get()) : nullptr;
}

void SharedKeyAndCertificateTest::TearDownTestSuite() {
    certificate_.reset();
    key_.reset();
}

void SharedKeyAndCertificateTest::SetUp() {
    ASSERT_TRUE(key_ && certificate_) << "the suite's key pair and certificate were not made";
}

std::string ToPem(X509* certificate) {
    certificate::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    // The data pointer refers to memory inside the BIO and has no terminating zero, so the bytes
    // are copied by length before the BIO goes.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string ToDer(X509* certificate) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. A
    // negative length reports failure and yields an empty string.
    const int length = i2d_X509(certificate, &der);
    std::string result(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
    OPENSSL_free(der);
    return result;
}

int RunShell(const std::string& command, std::string* output) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string collected;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) collected.append(chunk, got);
    const int status = pclose(pipe);
    if (output != nullptr) *output = collected;
    // pclose returns a wait status, not the exit code: a command ending with "exit 3" gives 3
    // here, one killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vek::test
