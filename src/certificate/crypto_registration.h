#pragma once

namespace vek::certificate {

// Makes the ciphers and digests of both bundle formats available: OpenSSL 3's
// defaults and the legacy (RC2, 3DES) algorithms of 1.0-era bundles.
void RegisterCryptoAlgorithms();

}  // namespace vek::certificate
