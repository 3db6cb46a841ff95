// The certificate's PEM text and the temporary export file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "certificate/certificate_text.h"
#include "certificate/material_settings.h"
#include "platform/host_support_library.h"
#include "support/certificate_helpers.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

class CertificateTextTest : public SharedKeyAndCertificateTest {};

TEST_F(CertificateTextTest, IsThePemEncodingWithATerminatingZero) {
    uint8_t* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ConvertCertificateToBuffer(Certificate(), &text, &length), 0);
    ASSERT_NE(text, nullptr);
    const std::string pem(reinterpret_cast<char*>(text), length);
    EXPECT_EQ(length, std::strlen(reinterpret_cast<char*>(text)));
    EXPECT_EQ(text[length], 0);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.back(), '\n');
    EXPECT_EQ(pem, ToPem(Certificate()));
    // Lines of the base64 body are at most 64 characters.
    size_t start = 0;
    for (size_t end; (end = pem.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(end - start, 64u);
    }
    HXFreeMem(text);
}

TEST_F(CertificateTextTest, RefusesMissingArguments) {
    uint8_t* text = nullptr;
    uint32_t length = 7;
    EXPECT_EQ(ConvertCertificateToBuffer(nullptr, &text, &length), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(ConvertCertificateToBuffer(Certificate(), nullptr, &length), -1);
    EXPECT_EQ(ConvertCertificateToBuffer(Certificate(), &text, nullptr), -1);
}

class ExportFileTest : public ::testing::Test {
  protected:
    void SetUp() override { MakeDirectories(scratch_ / "tmp"); }
    std::string ExportFile() const { return scratch_ / certificate::ExportPath(); }
    ScratchWorkingDirectory scratch_;
};

TEST_F(ExportFileTest, WritingTwiceLeavesOneCopy) {
    const std::string text = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    ASSERT_EQ(WriteCertificateToFile(bytes, static_cast<uint32_t>(text.size())), 0);
    ASSERT_EQ(WriteCertificateToFile(bytes, static_cast<uint32_t>(text.size())), 0);
    EXPECT_EQ(ReadFile(ExportFile()), text);
    struct stat st;
    ASSERT_EQ(stat(ExportFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Links planted at the fixed name are replaced, never written through.
TEST_F(ExportFileTest, PlantedLinksDoNotRedirectTheWrite) {
    const std::string victim = scratch_ / "victim";
    for (const bool hard : {false, true}) {
        WriteFile(victim, "precious");
        unlink(ExportFile().c_str());
        ASSERT_EQ(hard ? link(victim.c_str(), ExportFile().c_str())
                       : symlink(victim.c_str(), ExportFile().c_str()),
                  0);
        const uint8_t text[] = {'n', 'e', 'w'};
        ASSERT_EQ(WriteCertificateToFile(text, 3), 0);
        EXPECT_EQ(ReadFile(victim), "precious") << (hard ? "hard link" : "symbolic link");
        EXPECT_EQ(ReadFile(ExportFile()), "new");
    }
}

TEST_F(ExportFileTest, FailuresAreMinusOneAndKeepTheOldFile) {
    const uint8_t text[] = {'x'};
    EXPECT_EQ(WriteCertificateToFile(nullptr, 1), -1);

    WriteFile(ExportFile(), "old");
    const std::string big(100, 'b');
    {
        FileSizeLimit limit(10);
        EXPECT_EQ(WriteCertificateToFile(reinterpret_cast<const uint8_t*>(big.data()), 100), -1);
    }
    EXPECT_EQ(ReadFile(ExportFile()), "old");

    ASSERT_EQ(rename((scratch_ / "tmp").c_str(), (scratch_ / "gone").c_str()), 0);
    EXPECT_EQ(WriteCertificateToFile(text, 1), -1);
}

}  // namespace
}  // namespace vek::test
