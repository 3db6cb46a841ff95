// The agent's client key and certificate, read from the provisioned bundle.
#pragma once

#include <optional>
#include <string>

#include "certificate/openssl_ptr.h"

namespace vek::agent {

struct BundleCredentials {
    certificate::EvpPkeyPtr key;
    certificate::X509Ptr certificate;
};

// The first line of `password_path`, without its line end: the bundle
// password is kept in a private file, never on a command line.
std::optional<std::string> ReadPasswordFile(const std::string& password_path, std::string& error);

// Opens the PKCS#12 bundle at `bundle_path` with `password`; nothing when it
// cannot be read, is not PKCS#12, the password is wrong, or it lacks a key
// or a certificate. `error` then says why.
std::optional<BundleCredentials> OpenBundle(const std::string& bundle_path,
                                            const std::string& password, std::string& error);

}  // namespace vek::agent
