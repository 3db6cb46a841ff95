// The PKCS#12 bundle holding the agent's private key and client certificate.
// All return 0 for success and -1 for failure.
#pragma once

#include <sys/types.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/export.h"

namespace vek::certificate {
// Permission bits of a bundle file, whoever writes it: it holds a private key.
inline constexpr mode_t kBundleMode = 0600;
}  // namespace vek::certificate

// Writes certificate and key, protected by `password`, as DER PKCS#12 to
// `path`, replacing any earlier file only once the new one is complete. The
// caller keeps ownership of both objects.
VEK_EXPORT int PKI_PKCS12Create(X509* certificate, EVP_PKEY* private_key, const char* password,
                                const char* path);
// Reads the bundle at `path`; on success the caller owns the key and certificate.
VEK_EXPORT int PKI_ExtractFromPKCS12(const char* path, const char* password, EVP_PKEY** private_key,
                                     X509** certificate);
// PKI_ExtractFromPKCS12 of the bundle path with the bundle password.
VEK_EXPORT int ExtractCertificateAndKey(EVP_PKEY** private_key, X509** certificate);
// Removes the bundle; -1 when there is none.
VEK_EXPORT int DeleteVEKCertFile(void);
