// The agent's client key and certificate, read from the provisioned bundle:
// what a mutual-TLS client presents to the controller.
#pragma once

#include <optional>
#include <string>

#include "certificate/openssl_ptr.h"

namespace vek::status {

struct BundleCredentials {
    certificate::EvpPkeyPtr key;
    certificate::X509Ptr certificate;
};

// Opens the PKCS#12 bundle at `bundle_path` with `password`; nothing when it
// cannot be read, is not PKCS#12, the password is wrong, or it lacks a key
// or a certificate. `error` then says why.
std::optional<BundleCredentials> OpenBundle(const std::string& bundle_path,
                                            const std::string& password, std::string& error);

}  // namespace vek::status
