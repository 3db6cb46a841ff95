/*
 * Turns a PKCS#12 file and its password into an owned key and certificate. The path is opened
 * once, and the type check, the stream and the decoding all work on that one descriptor. Each
 * failure puts its reason in the caller's error string and returns nothing; failed decoding or
 * decryption also empties OpenSSL's error queue.
 */
#include "status/bundle_credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include "certificate/crypto_registration.h"
#include "platform/file_owner.h"

namespace vek::status {

std::optional<BundleCredentials> OpenBundle(const std::string& bundle_path,
                                            const std::string& password, std::string& error) {
    vek::certificate::RegisterCryptoAlgorithms();  // bundles written with 1.0 defaults too
    // Non-blocking, so that a FIFO planted at the path cannot hold the caller.
    platform::Descriptor descriptor(
        ::open(bundle_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!descriptor.valid() || ::fstat(descriptor.get(), &status) != 0) {
        error = "cannot open the bundle " + bundle_path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Tested on the open descriptor, so the file checked is the file read even if the path is
    // replaced meanwhile.
    if (!S_ISREG(status.st_mode)) {
        error = "the bundle " + bundle_path + " is not a regular file";
        return std::nullopt;
    }
    platform::FilePtr file(::fdopen(descriptor.get(), "rb"));
    // Released only after fdopen succeeded: on failure the descriptor still closes itself, and on
    // success two owners would close the same number.
    if (file) static_cast<void>(descriptor.release());  // the stream owns it now
    if (!file) {
        error = "cannot read the bundle " + bundle_path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    certificate::Pkcs12Ptr bundle(d2i_PKCS12_fp(file.get(), nullptr));
    if (!bundle) {
        error = bundle_path + " is not a PKCS#12 bundle";
        ERR_clear_error();
        return std::nullopt;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    if (PKCS12_parse(bundle.get(), password.c_str(), &key, &certificate, nullptr) != 1) {
        error = "cannot open the bundle " + bundle_path + " (wrong password or damaged)";
        ERR_clear_error();
        return std::nullopt;
    }
    // Both pointers get owners before the null test, so a bundle with only one of the two still
    // frees it.
    BundleCredentials credentials{certificate::EvpPkeyPtr(key), certificate::X509Ptr(certificate)};
    if (!credentials.key || !credentials.certificate) {
        error = "the bundle " + bundle_path + " lacks a key or a certificate";
        return std::nullopt;
    }
    return credentials;
}

}  // namespace vek::status
