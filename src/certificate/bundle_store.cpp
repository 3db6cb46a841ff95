#include "certificate/bundle_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/pkcs12.h>

#include "certificate/file_replacement.h"
#include "certificate/material_settings.h"
#include "certificate/openssl_error.h"
#include "certificate/openssl_ptr.h"
#include "platform/file_owner.h"
#include "platform/system_log.h"

namespace vek::certificate {
namespace {

using vek::platform::ErrnoText;
using vek::platform::LogEvent;

constexpr const char* kFriendlyName = "vekclient";
constexpr mode_t kBundleMode = 0600;  // the bundle holds a private key

// The bundle writer's two console messages; callers and scripts match them.
void PrintCreateFailure(int error_number) {
    std::printf("Failed to Create : %d %s\n", error_number, std::strerror(error_number));
}
void PrintOpenFailure(int error_number) {
    std::printf("Failed to Open: %d %s\n", error_number, std::strerror(error_number));
}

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
        const int error_number = errno;
        PrintCreateFailure(error_number);
        LogEvent(LOG_ERR, "bundle not written: %s: the PKCS#12 structure was not built: %s",
                 path != nullptr ? path : "no path given", OpenSslErrorText().c_str());
        return -1;
    }
    if (path == nullptr) {
        errno = EINVAL;
        PrintOpenFailure(errno);
        LogEvent(LOG_ERR, "bundle not written: no path given");
        return -1;
    }
    // A failed write, flush, close or rename leaves any earlier bundle as it was.
    const FileReplacement replaced = ReplaceFile(
        path, kBundleMode, [&](std::FILE* file) { return i2d_PKCS12_fp(file, bundle.get()) == 1; });
    const int error_number = errno;
    switch (replaced) {
        case FileReplacement::kReplaced:
            LogEvent(LOG_INFO, "bundle written: %s", path);
            return 0;
        case FileReplacement::kNotCreated:
            PrintOpenFailure(error_number);
            LogEvent(LOG_ERR, "bundle not written: cannot create a file in %s: %s",
                     DirectoryOf(path).c_str(), ErrnoText(error_number).c_str());
            return -1;
        case FileReplacement::kNotWritten:
            break;
    }
    LogEvent(LOG_ERR, "bundle not written: writing %s failed: %s", path,
             ErrnoText(error_number).c_str());
    return -1;
}

VEK_EXPORT int PKI_ExtractFromPKCS12(const char* path, const char* password, EVP_PKEY** private_key,
                                     X509** certificate) {
    if (path == nullptr || private_key == nullptr || certificate == nullptr) return -1;
    Pkcs12Ptr bundle;
    {
        vek::platform::FilePtr file(std::fopen(path, "rb"));
        if (!file) {
            LogEvent(LOG_ERR, "bundle not read: %s: %s", path, ErrnoText(errno).c_str());
            return -1;
        }
        bundle.reset(d2i_PKCS12_fp(file.get(), nullptr));
    }
    if (!bundle) {
        LogEvent(LOG_ERR, "bundle not read: %s: not a PKCS#12 file: %s", path,
                 OpenSslErrorText().c_str());
        return -1;
    }
    EVP_PKEY* parsed_key = nullptr;
    X509* parsed_certificate = nullptr;
    const int parsed =
        PKCS12_parse(bundle.get(), password, &parsed_key, &parsed_certificate, nullptr);
    EvpPkeyPtr key(parsed_key);
    X509Ptr cert(parsed_certificate);
    if (parsed != 1) {
        LogEvent(LOG_ERR, "bundle not read: %s: wrong password or damaged file: %s", path,
                 OpenSslErrorText().c_str());
        return -1;
    }
    // A bundle without both a key and a certificate is not one of ours.
    if (!key || !cert) {
        LogEvent(LOG_ERR, "bundle not read: %s: it does not hold both a key and a certificate",
                 path);
        return -1;
    }
    *private_key = key.release();
    *certificate = cert.release();
    return 0;
}

VEK_EXPORT int ExtractCertificateAndKey(EVP_PKEY** private_key, X509** certificate) {
    return PKI_ExtractFromPKCS12(BundlePath(), BundlePassword(), private_key, certificate);
}

VEK_EXPORT int DeleteVEKCertFile(void) {
    // One unlink: no window between a test for the file and its removal.
    if (unlink(BundlePath()) != 0) {
        if (errno == ENOENT) return -1;  // no bundle: nothing to say
        // The caller cannot tell this from "no bundle there"; only this line can.
        LogEvent(LOG_ERR, "bundle not removed: %s: %s", BundlePath(), ErrnoText(errno).c_str());
        return -1;
    }
    SyncDirectory(DirectoryOf(BundlePath()));  // the removal survives a power cut
    return 0;
}
