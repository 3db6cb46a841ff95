#include "certificate/bundle_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/pkcs12.h>

#include "certificate/file_replacement.h"
#include "certificate/material_settings.h"
#include "certificate/openssl_ptr.h"
#include "platform/file_owner.h"

namespace vek::certificate {
namespace {

constexpr const char* kFriendlyName = "vekclient";
constexpr mode_t kBundleMode = 0600;  // the bundle holds a private key

}  // namespace
}  // namespace vek::certificate

using namespace vek::certificate;

VEK_EXPORT int PKI_PKCS12Create(X509* certificate, EVP_PKEY* private_key, const char* password,
                                const char* path) {
    errno = 0;
    // Key and certificate algorithms, iteration counts and key type are left at
    // OpenSSL's defaults (0).
    Pkcs12Ptr bundle(
        PKCS12_create(password, kFriendlyName, private_key, certificate, nullptr, 0, 0, 0, 0, 0));
    if (!bundle) {
        std::printf("Failed to Create : %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    if (path == nullptr) {
        errno = EINVAL;
        std::printf("Failed to Open: %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    // A failed write, flush, close or rename leaves any earlier bundle as it was.
    const FileReplacement replaced = ReplaceFile(
        path, kBundleMode, [&](std::FILE* file) { return i2d_PKCS12_fp(file, bundle.get()) == 1; });
    if (replaced == FileReplacement::kNotCreated) {
        std::printf("Failed to Open: %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    return replaced == FileReplacement::kReplaced ? 0 : -1;
}

VEK_EXPORT int PKI_ExtractFromPKCS12(const char* path, const char* password, EVP_PKEY** private_key,
                                     X509** certificate) {
    if (path == nullptr || private_key == nullptr || certificate == nullptr) return -1;
    Pkcs12Ptr bundle;
    {
        vek::platform::FilePtr file(std::fopen(path, "rb"));
        if (!file) return -1;
        bundle.reset(d2i_PKCS12_fp(file.get(), nullptr));
    }
    if (!bundle) return -1;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (PKCS12_parse(bundle.get(), password, &key, &cert, nullptr) != 1) return -1;
    // A bundle without both a key and a certificate is not one of ours.
    if (key == nullptr || cert == nullptr) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return -1;
    }
    *private_key = key;
    *certificate = cert;
    return 0;
}

VEK_EXPORT int ExtractCertificateAndKey(EVP_PKEY** private_key, X509** certificate) {
    return PKI_ExtractFromPKCS12(BundlePath(), BundlePassword(), private_key, certificate);
}

VEK_EXPORT int DeleteVEKCertFile(void) {
    if (access(BundlePath(), F_OK) != 0) return -1;
    if (unlink(BundlePath()) != 0) return -1;
    SyncDirectory(DirectoryOf(BundlePath()));  // the removal survives a power cut
    return 0;
}
