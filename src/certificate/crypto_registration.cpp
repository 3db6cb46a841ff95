#include "certificate/crypto_registration.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace vek::certificate {

bool StartCryptoLibrary() {
    static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    return started;
}

void RegisterCryptoAlgorithms() {
    // Loading any provider by hand stops OpenSSL from loading the default one
    // on demand, so both are loaded. Without the legacy module (it is
    // optional) bundles written with 1.0 defaults cannot be decrypted, but new
    // bundles still work: the result is deliberately not examined.
    static OSSL_PROVIDER* const default_provider = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* const legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    (void)default_provider;
    (void)legacy_provider;
}

}  // namespace vek::certificate
