#include "certificate/bundle_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/pkcs12.h>

#include "certificate/material_settings.h"
#include "certificate/openssl_ptr.h"

namespace vek::certificate {
namespace {

constexpr const char* kFriendlyName = "vekclient";
constexpr mode_t kBundleMode = 0600;  // the bundle holds a private key

// A temporary file next to `path`, removed again unless it was committed.
class SiblingTemporaryFile {
public:
    explicit SiblingTemporaryFile(const std::string& path) : target_(path) {
        const std::string::size_type slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        name_ = directory + "/." + name + ".XXXXXX";
        int descriptor = mkstemp(name_.data());
        if (descriptor < 0) return;
        // mkstemp's mode is subject to the umask; the bundle must end up owner-only.
        if (fchmod(descriptor, kBundleMode) != 0 || (file_ = fdopen(descriptor, "wb")) == nullptr) {
            const int saved = errno;
            close(descriptor);
            unlink(name_.c_str());
            errno = saved;
            return;
        }
        created_ = true;
    }
    ~SiblingTemporaryFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (created_ && !committed_) unlink(name_.c_str());
    }
    SiblingTemporaryFile(const SiblingTemporaryFile&) = delete;
    SiblingTemporaryFile& operator=(const SiblingTemporaryFile&) = delete;

    std::FILE* file() const { return file_; }

    // Flushes the content to disk and renames the file onto the target.
    bool Commit() {
        std::FILE* file = file_;
        file_ = nullptr;
        const bool flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
        const bool closed = std::fclose(file) == 0;
        if (!flushed || !closed) return false;
        if (rename(name_.c_str(), target_.c_str()) != 0) return false;
        committed_ = true;
        return true;
    }

private:
    std::string target_;
    std::string name_;
    std::FILE* file_ = nullptr;
    bool created_ = false;
    bool committed_ = false;
};

}  // namespace
}  // namespace vek::certificate

using namespace vek::certificate;

VEK_EXPORT int PKI_PKCS12Create(X509* certificate, EVP_PKEY* private_key, const char* password,
                                const char* path) {
    errno = 0;
    // Key and certificate algorithms, iteration counts and key type are left at
    // OpenSSL's defaults (0).
    Pkcs12Ptr bundle(PKCS12_create(password, kFriendlyName, private_key, certificate, nullptr, 0,
                                   0, 0, 0, 0));
    if (!bundle) {
        std::printf("Failed to Create : %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    if (path == nullptr) {
        errno = EINVAL;
        std::printf("Failed to Open: %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    SiblingTemporaryFile temporary(path);
    if (temporary.file() == nullptr) {
        std::printf("Failed to Open: %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    if (i2d_PKCS12_fp(temporary.file(), bundle.get()) != 1) return -1;
    // A failed flush, close or rename leaves any earlier bundle as it was.
    return temporary.Commit() ? 0 : -1;
}

VEK_EXPORT int PKI_ExtractFromPKCS12(const char* path, const char* password,
                                     EVP_PKEY** private_key, X509** certificate) {
    if (path == nullptr || private_key == nullptr || certificate == nullptr) return -1;
    Pkcs12Ptr bundle;
    {
        FilePtr file(std::fopen(path, "rb"));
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
    return unlink(BundlePath()) == 0 ? 0 : -1;
}
