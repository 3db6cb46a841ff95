// The provisioned credential at work: after vekcertprov -install against the
// simulated controller, clients nobody here wrote (curl with the bundle
// itself, openssl s_client with the key and certificate that `openssl
// pkcs12` extracts) and the example agent complete a mutual-TLS request to
// the controller's TLS endpoint, trusting the server certificate that the
// tool's download fetched; everything else is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host_support_library.h"
#include "simulator/testing/simulated_controller.h"
#include "support/tls_endpoint.h"
#include "testkit/child_process.h"
#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"
#include "transfer/transfer.h"

namespace vek::test {
namespace {

constexpr const char* kAcceptedBody = "mutual TLS accepted for";
constexpr int kClientTimeoutSeconds = 30;
constexpr const char* kHttpRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// What one client got: let in (the endpoint's answer arrived) or not.
struct ClientOutcome {
    bool accepted = false;
    std::string transcript;  // exit status and output, for failure messages
};

ClientOutcome OutcomeOf(const ProcessResult& run) {
    return {run.exit_status == 0 && run.standard_output.find(kAcceptedBody) != std::string::npos,
            "exit status " + std::to_string(run.exit_status) + "\nstdout:\n" + run.standard_output +
                "\nstderr:\n" + run.standard_error};
}

// The first PEM certificate block in `text`, with its line end.
std::string FirstPemCertificate(const std::string& text) {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----\n";
    const std::size_t first = text.find(begin);
    if (first == std::string::npos) return "";
    const std::size_t last = text.find(end, first);
    if (last == std::string::npos) return "";
    return text.substr(first, last + end.size() - first);
}

class MutualTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeDirectories(scratch_ / "etc");
        MakeDirectories(scratch_ / "agent/ini");
        WritePrivateFile(password_file_, std::string(VEK_TEST_BUNDLE_PASSWORD) + "\n");
    }

    static void WritePrivateFile(const std::string& path, const std::string& content) {
        WriteFile(path, content);
        ::chmod(path.c_str(), 0600);
    }

    ProcessOptions ToolEnvironment() const {
        ProcessOptions options;
        options.working_directory = scratch_.path();
        options.environment = controller_.LibraryEnvironment();
        options.environment["LD_LIBRARY_PATH"] = StandinLibraryPath();
        options.environment["KRSUPT_AGENT_DIR"] = scratch_ / "agent";
        options.timeout_seconds = 120;
        return options;
    }

    int Install() {
        return RunProcess({TestToolPath(), "-install"}, ToolEnvironment()).exit_status;
    }

    // The server certificate through the tool's own download, into
    // `server_certificate_`; in a child process with the controller's
    // settings, since the library reads them and opens its session once per
    // process.
    void DownloadServerCertificate() {
        const std::string answer = RunInChild(controller_.LibraryEnvironment(), [&] {
            std::uint8_t* block = nullptr;
            std::uint32_t length = 0;
            const std::int32_t result =
                HXKRVEKServerCertRetrieve(&block, &length, server_certificate_.c_str());
            platform::HostBlockPtr<std::uint8_t> owner(block);
            return std::to_string(result) + " " + std::to_string(length);
        });
        ASSERT_EQ(answer.substr(0, answer.find(' ')), std::to_string(kDownloadOk))
            << answer << "\n"
            << controller_.Log();
        ASSERT_NE(answer.substr(answer.find(' ') + 1), "0");
    }

    // Installs and downloads: what every test starts from.
    void Provision() {
        ASSERT_EQ(Install(), 0) << controller_.Log();
        ASSERT_TRUE(FileExists(Bundle()));
        DownloadServerCertificate();
    }

    std::string Bundle() const { return scratch_ / "etc/rceclient.p12"; }

    ProcessResult Run(const std::vector<std::string>& arguments,
                      const std::string& standard_input = "") const {
        ProcessOptions options;
        options.working_directory = scratch_.path();
        options.standard_input = standard_input;
        options.timeout_seconds = kClientTimeoutSeconds;
        return RunProcess(arguments, options);
    }

    // curl with a client credential given as curl options, or none; `requests`
    // requests to the endpoint on one command line (curl then tries to resume
    // the first one's TLS session for the next).
    ClientOutcome Curl(const std::vector<std::string>& credential, int requests = 1) const {
        std::vector<std::string> arguments = {VEK_CURL_PATH,      "--silent", "--show-error",
                                              "--max-time",       "20",       "--cacert",
                                              server_certificate_};
        arguments.insert(arguments.end(), credential.begin(), credential.end());
        for (int i = 0; i < requests; ++i) arguments.push_back(endpoint_.Url());
        return OutcomeOf(Run(arguments));
    }

    // curl with the PKCS#12 bundle itself. The password goes through a
    // private config file, not curl's command line.
    ClientOutcome CurlWithBundle(const std::string& bundle, int requests = 1) const {
        const std::string config = scratch_ / "curl-bundle.conf";
        WritePrivateFile(config, "cert-type = \"P12\"\ncert = \"" + bundle + ":" +
                                     VEK_TEST_BUNDLE_PASSWORD + "\"\n");
        return Curl({"--config", config}, requests);
    }

    ClientOutcome SClient(const std::string& certificate, const std::string& key) const {
        return OutcomeOf(Run({VEK_OPENSSL_PATH, "s_client", "-connect",
                              "127.0.0.1:" + std::to_string(endpoint_.port()), "-CAfile",
                              server_certificate_, "-verify_return_error", "-verify_ip",
                              "127.0.0.1", "-cert", certificate, "-key", key, "-quiet"},
                             kHttpRequest));
    }

    ClientOutcome Agent(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments = {VEK_EXAMPLE_AGENT,
                                              "--bundle",
                                              Bundle(),
                                              "--password-file",
                                              password_file_,
                                              "--server-certificate",
                                              scratch_ / "agent-server-certificate.pem",
                                              "--connect",
                                              "127.0.0.1:" + std::to_string(endpoint_.port())};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ProcessOptions options = ToolEnvironment();
        options.timeout_seconds = kClientTimeoutSeconds;
        return OutcomeOf(RunProcess(arguments, options));
    }

    // The bundle's key and certificate as PEM files, extracted by `openssl pkcs12`.
    void ExtractFromBundle(const std::string& key, const std::string& certificate) const {
        const std::string pass = "file:" + password_file_;
        const ProcessResult key_run = Run({VEK_OPENSSL_PATH, "pkcs12", "-in", Bundle(), "-passin",
                                           pass, "-nocerts", "-nodes", "-out", key});
        ASSERT_EQ(key_run.exit_status, 0) << key_run.standard_error;
        const ProcessResult certificate_run =
            Run({VEK_OPENSSL_PATH, "pkcs12", "-in", Bundle(), "-passin", pass, "-clcerts",
                 "-nokeys", "-out", certificate});
        ASSERT_EQ(certificate_run.exit_status, 0) << certificate_run.standard_error;
    }

    std::string Subject(const std::string& certificate) const {
        return Run({VEK_OPENSSL_PATH, "x509", "-in", certificate, "-noout", "-subject"})
            .standard_output;
    }

    std::string Diagnostics() const { return endpoint_.Log() + controller_.Log(); }

    ScratchDirectory scratch_;
    SimulatedController controller_{scratch_.path()};
    TlsEndpoint endpoint_{controller_};
    std::string password_file_ = scratch_ / "bundle-password";
    std::string server_certificate_ = scratch_ / "downloaded-server-certificate.pem";
};

TEST_F(MutualTlsTest, AfterInstallCurlOpensslAndTheExampleAgentAreLetIn) {
    ASSERT_NO_FATAL_FAILURE(Provision());

    const ClientOutcome curl = CurlWithBundle(Bundle());
    EXPECT_TRUE(curl.accepted) << curl.transcript << Diagnostics();

    const std::string key = scratch_ / "client.key", certificate = scratch_ / "client.pem";
    ASSERT_NO_FATAL_FAILURE(ExtractFromBundle(key, certificate));
    const ClientOutcome s_client = SClient(certificate, key);
    EXPECT_TRUE(s_client.accepted) << s_client.transcript << Diagnostics();

    const ClientOutcome agent = Agent();
    EXPECT_TRUE(agent.accepted) << agent.transcript << Diagnostics();
    EXPECT_NE(agent.transcript.find("protocol: TLSv1."), std::string::npos) << agent.transcript;
    EXPECT_NE(agent.transcript.find("cipher: "), std::string::npos) << agent.transcript;
    // The agent fetched the same certificate over IPMI as the tool's download did.
    EXPECT_EQ(ReadFile(scratch_ / "agent-server-certificate.pem"), ReadFile(server_certificate_));
}

// A client that keeps its connection settings for several requests (curl with
// two URLs, an agent polling) is let in every time, not only on the first.
TEST_F(MutualTlsTest, EveryRequestOfOneClientIsLetIn) {
    ASSERT_NO_FATAL_FAILURE(Provision());
    const ClientOutcome curl = CurlWithBundle(Bundle(), 2);
    EXPECT_TRUE(curl.accepted) << curl.transcript << Diagnostics();
    std::size_t answers = 0;
    for (std::size_t at = curl.transcript.find(kAcceptedBody); at != std::string::npos;
         at = curl.transcript.find(kAcceptedBody, at + 1))
        ++answers;
    EXPECT_EQ(answers, 2u) << curl.transcript << Diagnostics();
}

TEST_F(MutualTlsTest, TheDownloadedCertificateIsExactlyWhatTheEndpointPresents) {
    ASSERT_NO_FATAL_FAILURE(Provision());
    const ProcessResult run = Run({VEK_OPENSSL_PATH, "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(endpoint_.port()), "-showcerts"});
    const std::string presented = FirstPemCertificate(run.standard_output);
    ASSERT_FALSE(presented.empty()) << run.standard_output << run.standard_error;
    EXPECT_EQ(presented, ReadFile(server_certificate_));
}

TEST_F(MutualTlsTest, ClientsWithoutTheStoredCertificateAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Provision());
    const std::string key = scratch_ / "client.key", certificate = scratch_ / "client.pem";
    ASSERT_NO_FATAL_FAILURE(ExtractFromBundle(key, certificate));

    // Another key with a certificate of the bundle's subject.
    const std::string forged_key = scratch_ / "forged.key", forged = scratch_ / "forged.pem";
    std::string subject = Subject(certificate);  // "subject=C = US, O = ..., CN = ..."
    const ProcessResult forge = Run({VEK_OPENSSL_PATH, "req", "-x509", "-newkey", "rsa:2048",
                                     "-sha256", "-nodes", "-keyout", forged_key, "-out", forged,
                                     "-days", "30", "-subj", "/C=US/O=Quibro Inc./CN=Vek-Client"});
    ASSERT_EQ(forge.exit_status, 0) << forge.standard_error;
    ASSERT_EQ(Subject(forged), subject) << "the forged certificate must share the subject";

    // A certificate for the same forged key, issued by the stored certificate
    // with the bundle's own key: a chain to the pin is not the pin.
    const std::string issued = scratch_ / "issued.pem", request = scratch_ / "issued.csr";
    ASSERT_EQ(Run({VEK_OPENSSL_PATH, "req", "-new", "-key", forged_key, "-subj",
                   "/CN=Vek-Client-Child", "-out", request})
                  .exit_status,
              0);
    const ProcessResult issue =
        Run({VEK_OPENSSL_PATH, "x509", "-req", "-in", request, "-CA", certificate, "-CAkey", key,
             "-CAcreateserial", "-days", "30", "-out", issued});
    ASSERT_EQ(issue.exit_status, 0) << issue.standard_error;
    const std::string chain = scratch_ / "issued-chain.pem";
    WriteFile(chain, ReadFile(issued) + ReadFile(certificate));

    const struct {
        const char* name;
        ClientOutcome outcome;
    } cases[] = {
        {"curl, other key, same subject", Curl({"--cert", forged, "--key", forged_key})},
        {"s_client, other key, same subject", SClient(forged, forged_key)},
        {"curl, issued by the stored certificate", Curl({"--cert", chain, "--key", forged_key})},
        {"curl without a certificate", Curl({})},
    };
    for (const auto& refused : cases) {
        EXPECT_FALSE(refused.outcome.accepted) << refused.name << "\n"
                                               << refused.outcome.transcript;
        EXPECT_EQ(refused.outcome.transcript.find(kAcceptedBody), std::string::npos)
            << refused.name;
    }
    // The endpoint still lets the real bundle in after all of that.
    const ClientOutcome real = CurlWithBundle(Bundle());
    EXPECT_TRUE(real.accepted) << real.transcript << Diagnostics();
}

TEST_F(MutualTlsTest, ASecondInstallRetiresTheFirstBundle) {
    ASSERT_NO_FATAL_FAILURE(Provision());
    const std::string first = scratch_ / "first-rceclient.p12";
    WriteFile(first, ReadFile(Bundle()));
    ASSERT_TRUE(CurlWithBundle(first).accepted) << Diagnostics();

    ASSERT_EQ(Install(), 0) << controller_.Log();
    const ClientOutcome old_bundle = CurlWithBundle(first);
    EXPECT_FALSE(old_bundle.accepted) << old_bundle.transcript;
    const ClientOutcome new_bundle = CurlWithBundle(Bundle());
    EXPECT_TRUE(new_bundle.accepted) << new_bundle.transcript << Diagnostics();
}

TEST_F(MutualTlsTest, TheExampleAgentVerifiesTheController) {
    ASSERT_NO_FATAL_FAILURE(Provision());
    const ClientOutcome by_name = Agent({"--server-name", TlsEndpoint::kHostName});
    EXPECT_TRUE(by_name.accepted) << by_name.transcript << Diagnostics();

    const ClientOutcome wrong_name = Agent({"--server-name", "other.vek-sim.test"});
    EXPECT_FALSE(wrong_name.accepted) << wrong_name.transcript;
    EXPECT_NE(wrong_name.transcript.find("hostname mismatch"), std::string::npos)
        << wrong_name.transcript;

    // A controller whose download serves a certificate other than the one its
    // endpoint presents: the agent must not take the endpoint's word for it.
    const std::string other_key = scratch_ / "other.key", other = scratch_ / "other.pem";
    ASSERT_EQ(Run({VEK_OPENSSL_PATH, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", other_key, "-out", other,
                   "-days", "30", "-subj", "/CN=bmc.vek-sim.test", "-addext",
                   "subjectAltName=IP:127.0.0.1,DNS:bmc.vek-sim.test"})
                  .exit_status,
              0);
    controller_.ServeServerCertificate(ReadFile(other));
    const ClientOutcome impostor = Agent();
    EXPECT_FALSE(impostor.accepted) << impostor.transcript;
    EXPECT_NE(impostor.transcript.find("certificate verify failed"), std::string::npos)
        << impostor.transcript;
}

// A run that fails leaves the bundle working or absent, never present and
// refused: a controller refusal at the first chunk (nothing accepted) or in
// the middle of the upload (part accepted).
class FailedRunTest : public MutualTlsTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(FailedRunTest, WhateverBundleRemainsIsAccepted) {
    ASSERT_NO_FATAL_FAILURE(Provision());
    ControllerFaults faults;
    faults.upload_refuse_offset = GetParam();
    controller_.WriteFaults(faults);
    ASSERT_EQ(Install(), 255) << "the refused upload must fail the run\n" << controller_.Log();
    controller_.ClearFaults();

    if (!FileExists(Bundle())) return;  // removed: nothing to be refused
    const ClientOutcome left = CurlWithBundle(Bundle());
    EXPECT_TRUE(left.accepted) << "a bundle left after a failed run is refused\n"
                               << left.transcript << Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(RefusalOffsets, FailedRunTest, ::testing::Values(0, 25, 50, 500),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

}  // namespace
}  // namespace vek::test
