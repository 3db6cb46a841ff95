/*
 * Turns a password file and a PKCS#12 file into an owned key and certificate. The caller reads the
 * password first and passes it to the opening step, which decodes the file, decrypts it and checks
 * that both parts are there. Failures come back as an empty optional with the reason in the error
 * string.
 */
#include "bundle_credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <openssl/err.h>

#include "platform/file_owner.h"

namespace vek::agent {

std::optional<std::string> ReadPasswordFile(const std::string& password_path, std::string& error) {
    std::ifstream in(password_path);
    std::string password;
    if (!in || !std::getline(in, password)) {
        error = "cannot read the bundle password from " + password_path;
        return std::nullopt;
    }
    // getline strips only the line feed, so a file with CR LF line ends would otherwise give
    // "abc\r" for "abc".
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

std::optional<BundleCredentials> OpenBundle(const std::string& bundle_path,
                                            const std::string& password, std::string& error) {
    platform::FilePtr file(std::fopen(bundle_path.c_str(), "rb"));
    if (!file) {
        error = "cannot open the bundle " + bundle_path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    certificate::Pkcs12Ptr bundle(d2i_PKCS12_fp(file.get(), nullptr));
    if (!bundle) {
        error = bundle_path + " is not a PKCS#12 bundle";
        // Empties OpenSSL's error queue, so that a later failure on this thread does not report
        // this one.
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
    // Ownership is taken before the check, so a bundle holding just one of the two still has that
    // one freed on return.
    BundleCredentials credentials{certificate::EvpPkeyPtr(key), certificate::X509Ptr(certificate)};
    if (!credentials.key || !credentials.certificate) {
        error = "the bundle " + bundle_path + " lacks a key or a certificate";
        return std::nullopt;
    }
    return credentials;
}

}  // namespace vek::agent
