// Helpers for tests that inspect keys, certificates and bundles.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "certificate/openssl_ptr.h"

namespace vek::test {

// A fresh RSA key of `bits` and a certificate for it, built with the tool's functions.
certificate::EvpPkeyPtr MakeKey(int bits = 2048);
certificate::X509Ptr MakeCertificate(EVP_PKEY* key);

// A key and certificate read back from a bundle, each in its owner, with the
// reader's result.
struct ExtractedMaterial {
    int result = -1;
    certificate::EvpPkeyPtr key;
    certificate::X509Ptr certificate;
};
ExtractedMaterial ExtractFromBundle(const std::string& path, const char* password);
// The same through ExtractCertificateAndKey (the fixed bundle path).
ExtractedMaterial ExtractFixedBundle();

// One key pair and certificate for a whole suite (key generation dominates
// the certificate tests), owned by the fixture and released when the suite
// ends. A suite that derives from it and adds its own SetUpTestSuite calls
// this one's.
class SharedKeyAndCertificateTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static EVP_PKEY* Key() { return key_.get(); }
    static X509* Certificate() { return certificate_.get(); }

  private:
    static certificate::EvpPkeyPtr key_;
    static certificate::X509Ptr certificate_;
};

std::string ToPem(X509* certificate);
std::string ToDer(X509* certificate);

// Runs `command` through the shell and returns its exit status and output.
int RunShell(const std::string& command, std::string* output = nullptr);

}  // namespace vek::test
