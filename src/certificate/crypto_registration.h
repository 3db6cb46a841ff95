#pragma once

namespace vek::certificate {

// Starts OpenSSL with the system's configuration file, once per process; the
// answer of the first call is kept. A run calls it where it first needs the
// crypto library, so that a run ending before (a controller without
// provisioning) never pays for reading the configuration and loading its
// providers. False when it did not start: the caller ends its step with a
// clear failure rather than meeting errors in later calls.
bool StartCryptoLibrary();

// Makes the ciphers and digests of both bundle formats available: OpenSSL 3's
// defaults and the legacy (RC2, 3DES) algorithms of 1.0-era bundles.
void RegisterCryptoAlgorithms();

}  // namespace vek::certificate
