// The PKCS#12 bundle: round trip, file mode, atomic replacement, the
// writer's messages and the reader's refusals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "certificate/bundle_store.h"
#include "certificate/crypto_registration.h"
#include "certificate/material_settings.h"
#include "support/certificate_helpers.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using certificate::EvpPkeyPtr;

class BundleStoreTest : public SharedKeyAndCertificateTest {
  protected:
    static void SetUpTestSuite() {
        certificate::RegisterCryptoAlgorithms();
        SharedKeyAndCertificateTest::SetUpTestSuite();
    }

    int Write(const std::string& path, const char* password = "qupa") {
        return PKI_PKCS12Create(Certificate(), Key(), password, path.c_str());
    }

    std::vector<std::string> Entries(const std::string& directory) {
        std::vector<std::string> names;
        if (DIR* dir = opendir(directory.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }

    ScratchWorkingDirectory scratch_;
};

TEST_F(BundleStoreTest, ReadsBackWhatWasWritten) {
    const std::string path = scratch_ / "bundle.p12";
    ASSERT_EQ(Write(path), 0);
    const ExtractedMaterial read = ExtractFromBundle(path, "qupa");
    ASSERT_EQ(read.result, 0);
    EXPECT_EQ(EVP_PKEY_eq(read.key.get(), Key()), 1);
    EXPECT_EQ(X509_cmp(read.certificate.get(), Certificate()), 0);
    EXPECT_EQ(ToDer(read.certificate.get()), ToDer(Certificate()));
}

TEST_F(BundleStoreTest, OpensWithTheOpensslCommandAndCarriesTheFriendlyName) {
    const std::string path = scratch_ / "bundle.p12";
    const std::string password_file = scratch_ / "password";
    WriteFile(password_file, "qupa\n");
    ASSERT_EQ(Write(path), 0);
    std::string output;
    ASSERT_EQ(RunShell("openssl pkcs12 -in '" + path + "' -passin file:'" + password_file +
                           "' -nodes 2>/dev/null",
                       &output),
              0);
    EXPECT_NE(output.find("friendlyName: vekclient"), std::string::npos);
    EXPECT_NE(output.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(output.find(ToPem(Certificate())), std::string::npos);
    // Exactly one certificate: no CA list.
    EXPECT_EQ(output.find("BEGIN CERTIFICATE"), output.rfind("BEGIN CERTIFICATE"));
}

TEST_F(BundleStoreTest, IsOwnerOnlyWhateverTheUmaskAndTheOldMode) {
    const std::string path = scratch_ / "bundle.p12";
    WriteFile(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        const mode_t previous = umask(mask);
        ASSERT_EQ(Write(path), 0);
        umask(previous);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    }
}

TEST_F(BundleStoreTest, ReplacesAnEarlierBundleAndLeavesNoTemporaryFile) {
    const std::string path = scratch_ / "bundle.p12";
    WriteFile(path, "an old bundle");
    ASSERT_EQ(Write(path), 0);
    EXPECT_NE(ReadFile(path), "an old bundle");
    EXPECT_EQ(Entries(scratch_.path()), std::vector<std::string>{"bundle.p12"});
}

TEST_F(BundleStoreTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
    const std::string path = scratch_ / "bundle.p12";
    const std::string victim = scratch_ / "victim";
    WriteFile(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(Write(path), 0);
    EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(BundleStoreTest, MissingDirectoryPrintsTheOpenFailure) {
    const std::string path = scratch_ / "missing/bundle.p12";
    testing::internal::CaptureStdout();
    EXPECT_EQ(Write(path), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to Open: 2 No such file or directory\n");
}

TEST_F(BundleStoreTest, UnbuildableStructurePrintsTheCreateFailure) {
    // A certificate that does not belong to the key cannot be bundled.
    EvpPkeyPtr other_key = MakeKey(1024);
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        PKI_PKCS12Create(Certificate(), other_key.get(), "qupa", (scratch_ / "b.p12").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to Create : 0 Success\n");
    EXPECT_FALSE(FileExists(scratch_ / "b.p12"));
}

// A write that hits the file-size limit fails and keeps the earlier bundle.
TEST_F(BundleStoreTest, FailedWriteKeepsTheEarlierBundle) {
    const std::string path = scratch_ / "bundle.p12";
    WriteFile(path, "a good old bundle");
    int result;
    std::string printed;
    {
        FileSizeLimit limit(100);
        testing::internal::CaptureStdout();
        result = Write(path);
        printed = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(ReadFile(path), "a good old bundle");
    EXPECT_EQ(Entries(scratch_.path()), std::vector<std::string>{"bundle.p12"});
}

TEST_F(BundleStoreTest, ReaderRefusesWhatIsNotOurBundle) {
    const std::string good = scratch_ / "good.p12";
    ASSERT_EQ(Write(good), 0);
    WriteFile(scratch_ / "empty", "");
    WriteFile(scratch_ / "text", "not a PKCS#12 file at all\n");
    WriteFile(scratch_ / "truncated", ReadFile(good).substr(0, 200));
    struct {
        std::string path;
        const char* password;
    } cases[] = {
        {good, "wrong"},
        {good, ""},
        {scratch_ / "empty", "qupa"},
        {scratch_ / "text", "qupa"},
        {scratch_ / "truncated", "qupa"},
        {scratch_ / "missing.p12", "qupa"},
    };
    for (const auto& c : cases) {
        const bool existed = FileExists(c.path);
        const std::string before = existed ? ReadFile(c.path) : "";
        testing::internal::CaptureStdout();
        const ExtractedMaterial read = ExtractFromBundle(c.path, c.password);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read.result, -1) << c.path;
        EXPECT_EQ(read.key, nullptr) << c.path;
        EXPECT_EQ(read.certificate, nullptr) << c.path;
        if (existed) {
            EXPECT_EQ(ReadFile(c.path), before);
        }
    }
}

// Bundles made by other writers: OpenSSL 3's defaults and the 1.0-era
// algorithms (3DES key, RC2-40 certificate, SHA-1 MAC) both open.
TEST_F(BundleStoreTest, ReadsBundlesWrittenWithEitherGenerationOfDefaults) {
    const std::string pem = scratch_ / "material.pem";
    const std::string password_file = scratch_ / "password";
    WriteFile(password_file, "qupa\n");
    ASSERT_EQ(
        RunShell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=peer -days 1 -keyout '" +
                 pem + "' -out '" + pem + ".crt' 2>/dev/null && cat '" + pem + ".crt' >> '" + pem +
                 "'"),
        0);
    const struct {
        const char* name;
        const char* options;
    } writers[] = {
        {"modern.p12", ""},
        {"legacy.p12", "-legacy"},
        {"legacy_explicit.p12",
         "-provider default -provider legacy -certpbe PBE-SHA1-RC2-40 -keypbe PBE-SHA1-3DES "
         "-macalg sha1 -iter 2048"},
    };
    for (const auto& writer : writers) {
        const std::string out = scratch_ / writer.name;
        ASSERT_EQ(RunShell(std::string("openssl pkcs12 -export ") + writer.options + " -in '" +
                           pem + "' -passout file:'" + password_file + "' -out '" + out + "' 2>&1"),
                  0)
            << writer.name;
        EXPECT_EQ(ExtractFromBundle(out, "qupa").result, 0) << writer.name;
    }
}

TEST_F(BundleStoreTest, DeleteRemovesTheBundleAndReportsAMissingOne) {
    // The test build's bundle path is relative to the working directory.
    MakeDirectories(scratch_ / "etc");
    ASSERT_EQ(Write(certificate::BundlePath()), 0);
    EXPECT_EQ(DeleteVEKCertFile(), 0);
    EXPECT_FALSE(FileExists(certificate::BundlePath()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(DeleteVEKCertFile(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(BundleStoreTest, ExtractCertificateAndKeyReadsTheFixedBundle) {
    MakeDirectories(scratch_ / "etc");
    EXPECT_EQ(ExtractFixedBundle().result, -1);
    ASSERT_EQ(Write(certificate::BundlePath(), certificate::BundlePassword()), 0);
    const ExtractedMaterial read = ExtractFixedBundle();
    ASSERT_EQ(read.result, 0);
    EXPECT_EQ(X509_cmp(read.certificate.get(), Certificate()), 0);
}

}  // namespace
}  // namespace vek::test
