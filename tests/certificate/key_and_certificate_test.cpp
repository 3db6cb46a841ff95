// Key pair and self-signed certificate: the fields a controller will see.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "certificate/bundle_store.h"
#include "certificate/key_and_certificate.h"
#include "certificate/material_settings.h"
#include "support/certificate_helpers.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using certificate::BignumPtr;
using certificate::EvpPkeyPtr;
using certificate::X509Ptr;

class KeyAndCertificateTest : public SharedKeyAndCertificateTest {
  protected:
    static void SetUpTestSuite() {
        created_at_ = std::time(nullptr);
        SharedKeyAndCertificateTest::SetUpTestSuite();
        made_by_ = std::time(nullptr);
    }

    // The certificate was made between these two readings of the clock (key
    // generation in between takes seconds on a loaded machine).
    static time_t created_at_;
    static time_t made_by_;
};

time_t KeyAndCertificateTest::created_at_ = 0;
time_t KeyAndCertificateTest::made_by_ = 0;

TEST_F(KeyAndCertificateTest, KeyIsRsa2048WithExponent65537) {
    ASSERT_EQ(EVP_PKEY_base_id(Key()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_bits(Key()), 2048);
    const RSA* rsa = EVP_PKEY_get0_RSA(Key());
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(BN_get_word(RSA_get0_e(rsa)), 65537u);
    EXPECT_EQ(RSA_check_key(rsa), 1);
}

TEST_F(KeyAndCertificateTest, CreateKeyStoresNothingOnFailure) {
    RSA* rsa = reinterpret_cast<RSA*>(0x1);
    // OpenSSL refuses RSA keys this small.
    EXPECT_EQ(PKI_RSACreateKey(16, &rsa), -1);
    EXPECT_EQ(rsa, reinterpret_cast<RSA*>(0x1));
    EXPECT_EQ(PKI_RSACreateKey(2048, nullptr), -1);
}

TEST_F(KeyAndCertificateTest, IsAVersion3CertificateWithoutExtensions) {
    EXPECT_EQ(X509_get_version(Certificate()), 2);
    EXPECT_EQ(X509_get_ext_count(Certificate()), 0);
}

TEST_F(KeyAndCertificateTest, SubjectListsCountryOrganizationCommonNameAndIssuerIsIdentical) {
    X509_NAME* subject = X509_get_subject_name(Certificate());
    ASSERT_EQ(X509_NAME_entry_count(subject), 3);
    const struct {
        int nid;
        const char* value;
    } expected[] = {{NID_countryName, "US"},
                    {NID_organizationName, "Quibro Inc."},
                    {NID_commonName, "Vek-Client"}};
    for (int i = 0; i < 3; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected[i].nid);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<size_t>(ASN1_STRING_length(value))),
                  expected[i].value);
    }
    unsigned char* subject_der = nullptr;
    unsigned char* issuer_der = nullptr;
    const int subject_length = i2d_X509_NAME(subject, &subject_der);
    const int issuer_length = i2d_X509_NAME(X509_get_issuer_name(Certificate()), &issuer_der);
    ASSERT_GT(subject_length, 0);
    ASSERT_GT(issuer_length, 0);
    EXPECT_EQ(
        std::string(reinterpret_cast<char*>(subject_der), static_cast<size_t>(subject_length)),
        std::string(reinterpret_cast<char*>(issuer_der), static_cast<size_t>(issuer_length)));
    OPENSSL_free(subject_der);
    OPENSSL_free(issuer_der);
}

TEST_F(KeyAndCertificateTest, ValidFromOneDayBeforeToTenYearsAfterCreation) {
    const struct {
        const ASN1_TIME* time;
        long offset;
    } bounds[] = {{X509_get0_notBefore(Certificate()), -86400},
                  {X509_get0_notAfter(Certificate()), 315360000}};
    for (const auto& bound : bounds) {
        ASN1_TIME* expected = ASN1_TIME_adj(nullptr, created_at_, 0, bound.offset);
        int days = 0, seconds = 0;
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, expected, bound.time), 1);
        ASN1_TIME_free(expected);
        EXPECT_EQ(days, 0);
        EXPECT_GE(seconds, 0);
        EXPECT_LE(seconds, made_by_ - created_at_);
    }
}

TEST_F(KeyAndCertificateTest, IsSignedWithSha1ByItsOwnKey) {
    EXPECT_EQ(X509_get_signature_nid(Certificate()), NID_sha1WithRSAEncryption);
    EXPECT_EQ(X509_verify(Certificate(), Key()), 1);
    EvpPkeyPtr public_key(X509_get_pubkey(Certificate()));
    EXPECT_EQ(EVP_PKEY_eq(public_key.get(), Key()), 1);
}

TEST_F(KeyAndCertificateTest, SerialsAre64BitWithTheTopBitSetAndDiffer) {
    std::set<std::string> serials;
    for (int i = 0; i < 16; ++i) {
        X509Ptr certificate = MakeCertificate(Key());
        ASSERT_TRUE(certificate);
        BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr));
        EXPECT_EQ(BN_num_bits(serial.get()), 64);
        EXPECT_FALSE(BN_is_negative(serial.get()));
        char* hex = BN_bn2hex(serial.get());
        serials.insert(hex);
        OPENSSL_free(hex);
    }
    EXPECT_EQ(serials.size(), 16u);
}

TEST_F(KeyAndCertificateTest, TwoKeysDiffer) {
    EvpPkeyPtr other = MakeKey();
    EXPECT_NE(EVP_PKEY_eq(other.get(), Key()), 1);
}

TEST_F(KeyAndCertificateTest, SigningFailureGivesNoCertificate) {
    // An EVP_PKEY without key material cannot sign.
    EvpPkeyPtr empty(EVP_PKEY_new());
    EXPECT_EQ(PKI_x509CreateCertificate(empty.get()), nullptr);
}

TEST(InstallerBlockTest, WritesAFreshBundleEachRun) {
    ScratchWorkingDirectory scratch;
    MakeDirectories(scratch / "etc");
    ASSERT_EQ(InstallerBlock(), 0);
    const ExtractedMaterial first = ExtractFixedBundle();
    ASSERT_EQ(first.result, 0);
    ASSERT_EQ(InstallerBlock(), 0);
    const ExtractedMaterial second = ExtractFixedBundle();
    ASSERT_EQ(second.result, 0);
    EXPECT_NE(EVP_PKEY_eq(first.key.get(), second.key.get()), 1);
    EXPECT_NE(X509_cmp(first.certificate.get(), second.certificate.get()), 0);
}

TEST(InstallerBlockTest, WriterFailureIsMinusOne) {
    ScratchWorkingDirectory scratch;  // no etc/ directory: the bundle cannot be opened
    testing::internal::CaptureStdout();
    EXPECT_EQ(InstallerBlock(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to Open: 2 No such file or directory\n");
}

}  // namespace
}  // namespace vek::test
