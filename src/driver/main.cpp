// vekcertprov: gives the host agent a TLS client certificate that the
// management controller knows. One mode argument, "-install" or "-delete";
// the exit status (0 or 255) is the only report.
#include <cstring>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "certificate/bundle_store.h"
#include "certificate/certificate_text.h"
#include "certificate/key_and_certificate.h"
#include "config/tls_capability_flag.h"
#include "platform/export.h"
#include "platform/host_support_library.h"
#include "transfer/transfer.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = -1;  // exit status 255

constexpr const char* kInstallMode = "-install";
constexpr const char* kDeleteMode = "-delete";
constexpr const char* kTlsCapableValue = "TRUE";

// The probe: a tiny upload that a controller without certificate
// provisioning refuses as unsupported.
constexpr uint8_t kProbeText[] = {'t', 'e', 's', 't'};

// The key and certificate read back from the bundle stay allocated until the
// process ends; static storage keeps them reachable until then.
EVP_PKEY* g_private_key = nullptr;
X509* g_certificate = nullptr;

// Generates, stores, reads back, converts and uploads a fresh certificate.
int RunProvisioning() {
    uint8_t* certificate_text = nullptr;
    uint32_t text_length = 0;

    if (InstallerBlock() != 0 || ExtractCertificateAndKey(&g_private_key, &g_certificate) != 0 ||
        ConvertCertificateToBuffer(g_certificate, &certificate_text, &text_length) != 0) {
        // ConvertCertificateToBuffer hands out no block when it fails.
        DeleteVEKCertFile();
        return kFailure;
    }

    const int32_t upload = HXKRVEKClientCertDispatch(certificate_text, text_length);
    if (upload == kUploadOk) {
        // The controller holds the certificate; a failed INI write does not undo that.
        UpdateConfigToPersistentStore(kTlsCapableValue);
        HXFreeMem(certificate_text);
        return kSuccess;
    }
    DeleteVEKCertFile();
    HXFreeMem(certificate_text);
    return kFailure;
}

}  // namespace

VEK_EXPORT int main(int argc, char** argv) {
    if (argc != 2) return kFailure;
    const char* mode = argv[1];
    if (std::strcmp(mode, kInstallMode) == 0) {
        if (HXKRVEKClientCertDispatch(kProbeText, sizeof kProbeText) == kUploadUnsupported) {
            return kSuccess;  // the controller does not support certificate provisioning
        }
    } else if (std::strcmp(mode, kDeleteMode) == 0) {
        DeleteVEKCertFile();  // no bundle to delete is fine
    } else {
        return kFailure;
    }
    return RunProvisioning();
}
