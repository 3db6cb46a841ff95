// Whole runs of the tool against the simulated controller: what the
// controller stores, what the bundle and the INI file hold, the exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "simulator/testing/simulated_controller.h"
#include "support/certificate_helpers.h"
#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

constexpr const char* kIniWithFlag = "[Tavik TLS Capability]\nTLSCapable=TRUE\n";

class ProvisioningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeDirectories(scratch_ / "etc");
        MakeDirectories(scratch_ / "agent/ini");
        WriteFile(scratch_ / "bundle-password", "qupa\n");
    }

    ProcessResult Run(const std::string& mode,
                      const std::map<std::string, std::string>& extra_environment = {}) {
        ProcessOptions options;
        options.working_directory = scratch_.path();
        options.environment = controller_.LibraryEnvironment();
        options.environment.insert(extra_environment.begin(), extra_environment.end());
        options.environment["LD_LIBRARY_PATH"] = StandinLibraryPath();
        options.environment["KRSUPT_AGENT_DIR"] = scratch_ / "agent";
        return RunProcess({VEK_TEST_TOOL, mode}, options);
    }

    // The bundle's certificate as the openssl command prints it.
    std::string BundleCertificatePem() {
        std::string pem;
        const int status = RunShell("openssl pkcs12 -in '" + Bundle() + "' -passin file:'" +
                                        (scratch_ / "bundle-password") +
                                        "' -nokeys -clcerts 2>/dev/null | openssl x509",
                                    &pem);
        EXPECT_EQ(status, 0);
        return pem;
    }

    std::string Bundle() const { return scratch_ / "etc/rceclient.p12"; }
    std::string Ini() const { return scratch_ / "agent/ini/krvekdy32.ini"; }

    ScratchDirectory scratch_;
    SimulatedController controller_{scratch_.path()};
};

TEST_F(ProvisioningTest, InstallStoresTheBundlesCertificateAndSetsTheFlag) {
    const ProcessResult result = Run("-install");
    ASSERT_EQ(result.exit_status, 0) << result.standard_output << controller_.Log();
    EXPECT_EQ(result.standard_output, "");
    const std::optional<std::string> stored = controller_.StoredCertificate();
    ASSERT_TRUE(stored.has_value()) << controller_.Log();
    EXPECT_EQ(*stored, BundleCertificatePem());
    EXPECT_EQ(ReadFile(Ini()), kIniWithFlag);
    struct stat st;
    ASSERT_EQ(stat(Bundle().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ProvisioningTest, EachRunReplacesBundleAndStoredCertificate) {
    ASSERT_EQ(Run("-install").exit_status, 0) << controller_.Log();
    const std::string first_bundle = ReadFile(Bundle());
    const std::string first_stored = controller_.StoredCertificate().value_or("");
    for (const std::string mode : {"-install", "-delete"}) {
        ASSERT_EQ(Run(mode).exit_status, 0) << mode << controller_.Log();
        EXPECT_NE(ReadFile(Bundle()), first_bundle) << mode;
        EXPECT_NE(controller_.StoredCertificate().value_or(""), first_stored) << mode;
        EXPECT_EQ(controller_.StoredCertificate().value_or(""), BundleCertificatePem()) << mode;
    }
}

TEST_F(ProvisioningTest, DeleteWithoutAnEarlierBundleProvisions) {
    ASSERT_EQ(Run("-delete").exit_status, 0) << controller_.Log();
    EXPECT_EQ(controller_.StoredCertificate().value_or(""), BundleCertificatePem());
    EXPECT_EQ(ReadFile(Ini()), kIniWithFlag);
}

TEST_F(ProvisioningTest, UnsupportedControllerLeavesEverythingAsItWas) {
    for (const uint8_t code : {uint8_t{0xC1}, uint8_t{0x03}}) {
        WriteFile(Bundle(), "an earlier bundle");
        ControllerFaults faults;
        faults.unsupported_code = code;
        controller_.WriteFaults(faults);
        const ProcessResult result = Run("-install");
        EXPECT_EQ(result.exit_status, 0) << int{code};
        EXPECT_EQ(ReadFile(Bundle()), "an earlier bundle") << int{code};
        EXPECT_FALSE(controller_.StoredCertificate().has_value()) << int{code};
        EXPECT_FALSE(FileExists(Ini())) << int{code};
    }
}

// "-delete" sends no probe: an unsupported controller fails the run.
TEST_F(ProvisioningTest, DeleteAgainstAnUnsupportedControllerFails) {
    ControllerFaults faults;
    faults.unsupported_code = 0xC1;
    controller_.WriteFaults(faults);
    WriteFile(Bundle(), "an earlier bundle");
    EXPECT_EQ(Run("-delete").exit_status, 255);
    EXPECT_FALSE(FileExists(Bundle()));
    EXPECT_FALSE(FileExists(Ini()));
}

struct RefusalCase {
    const char* name;
    std::optional<uint16_t> offset;  // empty: the last chunk, whatever the text's length
    uint8_t code;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedUploadTest : public ProvisioningTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// The controller keeps its certificate until it has a whole new one: the
// bundle path keeps what it held before the run (none, or the earlier run's).
TEST_P(RefusedUploadTest, LeavesTheEarlierBundleAndTheIniAlone) {
    const RefusalCase& c = GetParam();
    // A certificate of this tool is a little over 1 kB: its last chunk starts
    // at a multiple of 25 below the PEM length, which a first run tells.
    uint16_t offset = c.offset.value_or(0);
    if (!c.offset) {
        ASSERT_EQ(Run("-delete").exit_status, 0) << controller_.Log();
        const size_t length = controller_.StoredCertificate().value_or("").size();
        ASSERT_GT(length, 25u);
        offset = static_cast<uint16_t>((length - 1) / 25 * 25);
        unlink(Ini().c_str());
    }
    ControllerFaults faults;
    faults.upload_refuse_offset = offset;
    faults.upload_refuse_code = c.code;
    controller_.WriteFaults(faults);
    const std::string earlier = FileExists(Bundle()) ? ReadFile(Bundle()) : "";
    const ProcessResult result = Run("-install");
    EXPECT_EQ(result.exit_status, 255) << controller_.Log();
    EXPECT_EQ(FileExists(Bundle()) ? ReadFile(Bundle()) : "", earlier);
    EXPECT_FALSE(FileExists(Ini()));
}

INSTANTIATE_TEST_SUITE_P(Chunks, RefusedUploadTest,
                         ::testing::Values(RefusalCase{"First", uint16_t{0}, 0xD4},
                                           RefusalCase{"Middle", uint16_t{500}, 0xCC},
                                           RefusalCase{"Last", std::nullopt, 0xD4},
                                           RefusalCase{"UnsupportedMidway", uint16_t{250}, 0xC1}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ProvisioningTest, BusyControllerIsRetriedByTheLibrary) {
    ControllerFaults faults;
    faults.busy_count = 3;
    controller_.WriteFaults(faults);
    ASSERT_EQ(Run("-install").exit_status, 0) << controller_.Log();
    EXPECT_EQ(controller_.StoredCertificate().value_or(""), BundleCertificatePem());
}

struct SlowChunksCase {
    const char* name;
    std::uint16_t first_offset;
    std::uint16_t last_offset;
    unsigned delay_ms;  // for each chunk from first_offset to last_offset
};

void PrintTo(const SlowChunksCase& c, std::ostream* os) {
    *os << c.name;
}

class SlowControllerTest : public ProvisioningTest,
                           public ::testing::WithParamInterface<SlowChunksCase> {};

// A controller under load that takes seconds for a chunk is answered on the
// first copy: the library does not send the chunk again before the answer
// can come, so each chunk costs its own answer time once (every chunk at 1 s
// stays inside the upload's 60 s), and no copy makes the controller see it twice.
TEST_P(SlowControllerTest, ProvisionsWithEachChunkSentOnce) {
    const SlowChunksCase& c = GetParam();
    ControllerFaults faults;
    faults.delay_ms = c.delay_ms;
    faults.delay_offsets = std::make_pair(c.first_offset, c.last_offset);
    controller_.WriteFaults(faults);

    const ProcessResult result = Run("-install");
    ASSERT_EQ(result.exit_status, 0) << controller_.Log();
    const std::string stored = controller_.StoredCertificate().value_or("");
    EXPECT_EQ(stored, BundleCertificatePem());
    EXPECT_EQ(ReadFile(Ini()), kIniWithFlag);

    // The probe, then each chunk of the certificate once.
    const std::vector<UploadChunkSeen> seen = controller_.UploadChunksSeen();
    const std::size_t chunk_count = (stored.size() + 24) / 25;
    ASSERT_EQ(seen.size(), 1 + chunk_count) << controller_.Log();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].offset, (i - 1) * 25) << controller_.Log();
        EXPECT_FALSE(seen[i].repeat) << controller_.Log();
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, SlowControllerTest,
                         ::testing::Values(SlowChunksCase{"OneChunkTakes3Seconds", 500, 500, 3000},
                                           SlowChunksCase{"FourChunksTake1SecondEach", 25, 100,
                                                          1000}),
                         [](const ::testing::TestParamInfo<SlowChunksCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ProvisioningTest, FailedIniWriteAfterTheUploadStillSucceeds) {
    ASSERT_EQ(rmdir((scratch_ / "agent/ini").c_str()), 0);
    const ProcessResult result = Run("-install");
    EXPECT_EQ(result.exit_status, 0) << controller_.Log();
    EXPECT_TRUE(FileExists(Bundle()));
    EXPECT_EQ(controller_.StoredCertificate().value_or(""), BundleCertificatePem());
}

// The controller accepted nothing of the run, so it still holds the certificate
// of the earlier bundle, which is therefore put back.
TEST_F(ProvisioningTest, StoppedControllerFailsTheRunAndRestoresTheEarlierBundle) {
    controller_.Stop();
    WriteFile(Bundle(), "an earlier bundle");
    // Each try of the library waits this long for a controller that never answers.
    const ProcessResult result = Run("-install", {{"KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "500"}});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(ReadFile(Bundle()), "an earlier bundle");
    EXPECT_FALSE(FileExists(Ini()));
}

}  // namespace
}  // namespace vek::test
