// Helpers for tests that inspect keys, certificates and bundles.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "certificate/openssl_ptr.h"

namespace vek::test {

// A fresh RSA key of `bits` and a certificate for it, built with the tool's functions.
certificate::EvpPkeyPtr MakeKey(int bits = 2048);
certificate::X509Ptr MakeCertificate(EVP_PKEY* key);

std::string ToPem(X509* certificate);
std::string ToDer(X509* certificate);

// Runs `command` through the shell and returns its exit status and output.
int RunShell(const std::string& command, std::string* output = nullptr);

}  // namespace vek::test
