// vekcertprov-status --verify against the simulated controller and its TLS
// endpoint, which lets in only the client certificate the controller stored:
// one row per situation of a host, each checking the verdict and the proof
// kept in the state directory, then what a plain (offline) status makes of
// that proof.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "simulator/testing/simulated_controller.h"
#include "support/tls_endpoint.h"
#include "testkit/child_process.h"
#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"
#include "vek/descriptor.h"

namespace vek::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A loopback TCP listener that takes connections and never says a word: a
// TLS endpoint that hangs in the handshake.
class SilentListener {
  public:
    SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(socket_.get(), 8) == 0 &&
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }

  private:
    vek::Descriptor socket_;
    std::uint16_t port_ = 0;
};

class VerifyHost {
  public:
    VerifyHost() {
        MakeDirectories(scratch_ / "etc");
        MakeDirectories(scratch_ / "agent/ini");
        endpoint_ = std::make_unique<TlsEndpoint>(controller_);
    }

    int Tool(const std::string& mode) {
        return RunProcess({VEK_TEST_TOOL, mode}, Options()).exit_status;
    }

    ProcessResult Status(const std::vector<std::string>& arguments,
                         std::map<std::string, std::string> environment = {}) {
        std::vector<std::string> argv = {VEK_TEST_STATUS};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessOptions options = Options();
        for (auto& [name, value] : environment) options.environment[name] = value;
        return RunProcess(argv, options);
    }

    Json StatusJson(const std::vector<std::string>& arguments,
                    std::map<std::string, std::string> environment = {}) {
        std::vector<std::string> all = {"--json"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const ProcessResult result = Status(all, std::move(environment));
        Json json = Json::parse(result.standard_output, nullptr, false);
        EXPECT_TRUE(json.is_object()) << result.standard_output << result.standard_error;
        if (json.is_object()) {
            EXPECT_EQ(json["exit_status"], result.exit_status);
        }
        return json;
    }

    // The endpoint the table's --verify uses.
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(endpoint_->port()); }
    Json Verify() {
        return StatusJson(
            {"--verify", "--endpoint", endpoint_override_ ? *endpoint_override_ : Endpoint()});
    }

    // A controller reset to factory settings: the store emptied, the server
    // certificate kept.
    void ResetController() { controller_.RestartWithEmptyStore(); }
    // A controller replaced: another server certificate, an empty store.
    void ReplaceController() {
        endpoint_.reset();
        controller_.RestartWithEmptyStore();
        endpoint_ = std::make_unique<TlsEndpoint>(controller_);
    }
    void StopEndpoint() {
        endpoint_override_ = Endpoint();
        endpoint_.reset();
    }
    void UseEndpoint(std::string endpoint) { endpoint_override_ = std::move(endpoint); }

    std::string Record() const { return scratch_ / "var/lib/vekcertprov/last-run.json"; }
    std::string ProofFile() const { return scratch_ / "var/lib/vekcertprov/last-proof.json"; }
    std::string StateDirectory() const { return scratch_ / "var/lib/vekcertprov"; }
    std::string SettingsFile() const { return scratch_ / "etc/vekcertprov/status.conf"; }
    const ScratchDirectory& scratch() const { return scratch_; }
    SimulatedController& controller() { return controller_; }
    std::string Logs() const {
        return "ipmi_sim:\n" + controller_.Log() + "\nendpoint:\n" +
               (endpoint_ ? endpoint_->Log() : std::string("(stopped)"));
    }

  private:
    ProcessOptions Options() const {
        ProcessOptions options;
        options.working_directory = scratch_.path();
        options.environment = controller_.LibraryEnvironment();
        options.environment["LD_LIBRARY_PATH"] = StandinLibraryPath();
        options.environment["KRSUPT_AGENT_DIR"] = scratch_ / "agent";
        options.unset_environment = {"VEKCERTPROV_ENDPOINT"};
        options.timeout_seconds = 120;
        return options;
    }

    ScratchDirectory scratch_;
    SimulatedController controller_{scratch_.path()};
    std::unique_ptr<TlsEndpoint> endpoint_;
    std::optional<std::string> endpoint_override_;
    SilentListener silent_;

  public:
    std::uint16_t SilentPort() const { return silent_.port(); }
};

struct VerifyCase {
    const char* name;
    // Brings the host into the situation; false when an arranging step failed.
    std::function<bool(VerifyHost&)> arrange;
    const char* verdict;  // of --verify
    const char* problem;  // a part of the worst reason; "" for OK
    const char* outcome;  // of the kept proof: "accepted", "refused", "not verified"
    // What a plain status says afterwards, from the kept proof.
    const char* plain_verdict;
    // A part of the worst reason a plain status gives before --verify; "" to skip.
    const char* before = "";
};

std::ostream& operator<<(std::ostream& out, const VerifyCase& c) {
    return out << c.name;
}

bool Installed(VerifyHost& host) {
    return host.Tool("-install") == 0;
}

const std::vector<VerifyCase> kVerifyCases = {
    {"healthy_proven", Installed, "OK", "", "accepted", "OK"},
    {"controller_reset",
     [](VerifyHost& host) {
         if (!Installed(host)) return false;
         host.ResetController();
         return true;
     },
     "CRITICAL", "TLS alert", "refused", "CRITICAL"},
    {"controller_replaced",
     [](VerifyHost& host) {
         if (!Installed(host)) return false;
         host.ReplaceController();
         return true;
     },
     "CRITICAL", "TLS alert", "refused", "CRITICAL"},
    {"endpoint_down",
     [](VerifyHost& host) {
         if (!Installed(host)) return false;
         host.StopEndpoint();
         return true;
     },
     "UNKNOWN", "cannot connect", "not verified", "OK"},
    {"endpoint_silent",
     [](VerifyHost& host) {
         if (!Installed(host)) return false;
         host.UseEndpoint("127.0.0.1:" + std::to_string(host.SilentPort()));
         return true;
     },
     "UNKNOWN", "time limit", "not verified", "OK"},
    {"wrong_name",
     [](VerifyHost& host) {
         if (!Installed(host)) return false;
         host.UseEndpoint("localhost:" + host.Endpoint().substr(host.Endpoint().rfind(':') + 1));
         return true;
     },
     "UNKNOWN", "mismatch", "not verified", "OK"},
    {"record_lost_after_good_run",
     [](VerifyHost& host) {
         if (!Installed(host)) return false;
         return ::unlink(host.Record().c_str()) == 0;
     },
     "OK", "", "accepted", "OK", "no record"},
    // The controller stores the new certificate and the answer to its last
    // chunk is lost: the run puts the previous bundle back, which the
    // controller no longer accepts, and keeps its own aside; --verify moves
    // that one into place.
    {"last_chunk_unanswered",
     [](VerifyHost& host) {
         if (!Installed(host)) return false;
         ControllerFaults faults;
         faults.lose_final_answer = true;
         host.controller().WriteFaults(faults);
         const int status = host.Tool("-install");
         host.controller().ClearFaults();
         return status == 255;
     },
     "OK", "", "accepted", "OK", "the controller may hold the new certificate; run -install again"},
};

// The shipped bound is 10 s beyond the download; the test copy's is 3 s.
constexpr auto kTestTimeLimit = std::chrono::seconds(3);
// Loose: the download and the process start on a busy machine.
constexpr auto kBoundSlack = std::chrono::seconds(7);

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, VerdictAndKeptProof) {
    const VerifyCase& c = GetParam();
    VerifyHost host;
    ASSERT_TRUE(c.arrange(host)) << host.Logs();
    if (*c.before != '\0') {
        const Json before = host.StatusJson({});
        ASSERT_FALSE(before["problems"].empty()) << before.dump(2);
        EXPECT_NE(before["problems"][0].get<std::string>().find(c.before), std::string::npos)
            << before.dump(2);
        EXPECT_TRUE(before["proof"].is_null()) << before.dump(2);
    }

    const auto began = Clock::now();
    const Json answer = host.Verify();
    const auto took = Clock::now() - began;
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["verdict"], c.verdict) << answer.dump(2) << host.Logs();
    if (*c.problem == '\0') {
        EXPECT_TRUE(answer["problems"].empty()) << answer.dump(2);
        EXPECT_NE(answer["summary"].get<std::string>().find("accepted by the controller"),
                  std::string::npos)
            << answer.dump(2);
    } else {
        ASSERT_FALSE(answer["problems"].empty()) << answer.dump(2);
        EXPECT_NE(answer["problems"][0].get<std::string>().find(c.problem), std::string::npos)
            << answer.dump(2);
    }
    EXPECT_LT(took, kTestTimeLimit + kBoundSlack);

    // The proof in the answer is the one kept, 0644, with nothing secret.
    const Json& proof = answer["proof"];
    ASSERT_TRUE(proof.is_object()) << answer.dump(2);
    EXPECT_EQ(proof["outcome"], c.outcome);
    EXPECT_EQ(proof["accepted"], std::string(c.outcome) == "accepted");
    EXPECT_EQ(proof["current"], true);
    EXPECT_EQ(proof["bundle_sha256"], answer["certificate"]["sha256"]);
    EXPECT_EQ(proof["reason"].is_null(), std::string(c.outcome) == "accepted");
    EXPECT_EQ(proof["alert"].is_string(), std::string(c.outcome) == "refused");
    const std::string kept_text = ReadFile(host.ProofFile());
    const Json kept = Json::parse(kept_text, nullptr, false);
    ASSERT_TRUE(kept.is_object()) << kept_text;
    EXPECT_EQ(kept["time"], proof["time"]);
    EXPECT_EQ(kept["endpoint"], proof["endpoint"]);
    EXPECT_EQ(kept["outcome"], c.outcome);
    struct stat status {};
    ASSERT_EQ(::stat(host.ProofFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(kept_text.find("qupa"), std::string::npos);
    EXPECT_EQ(kept_text.find("-----BEGIN"), std::string::npos);
    // The private download directory is gone (the run record's spare stays).
    for (const auto& entry : std::filesystem::directory_iterator(host.StateDirectory())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "last-proof.json" || name == "last-run.json" ||
                    name == ".last-run.json.spare")
            << name;
    }

    // A plain status, offline, reports the kept proof and its age.
    const Json plain = host.StatusJson({});
    EXPECT_EQ(plain["verdict"], c.plain_verdict) << plain.dump(2);
    EXPECT_EQ(plain["proof"]["time"], proof["time"]);
    EXPECT_TRUE(plain["proof"]["age_seconds"].is_number_integer());
    const std::string prometheus = host.Status({"--prometheus"}).standard_output;
    EXPECT_NE(prometheus.find(std::string("\nvekcertprov_verified ") +
                              (std::string(c.outcome) == "accepted" ? "1" : "0") + "\n"),
              std::string::npos)
        << prometheus;
    EXPECT_NE(prometheus.find("\nvekcertprov_last_verify_timestamp_seconds "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(VerifyAtController, VerifyTest, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bundle a run left unconfirmed (its last chunk unanswered): kept beside
// the bundle, never readable by others, left alone by a plain status, and
// settled by --verify as the controller says, under the tool's run lock.
struct UnconfirmedCase {
    const char* name;
    bool controller_kept_the_old;  // it dropped the new certificate after all
    bool run_holds_the_lock;       // during the first --verify
    const char* verdict;           // of the first --verify
    bool adopted;                  // the kept bundle is at the path afterwards
};

TEST(UnconfirmedBundleTest, VerifyKeepsWhicheverBundleTheControllerAccepts) {
    const UnconfirmedCase cases[] = {
        {"controller stored the new certificate", false, false, "OK", true},
        {"controller kept the old certificate", true, false, "OK", false},
        // In progress, as a run holding the lock is: WARNING at most.
        {"a run holds the lock", false, true, "WARNING", false},
    };
    for (const UnconfirmedCase& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyHost host;
        ASSERT_TRUE(Installed(host)) << host.Logs();
        const std::optional<std::string> old_stored = host.controller().StoredCertificate();
        ASSERT_TRUE(old_stored.has_value());
        ControllerFaults faults;
        faults.lose_final_answer = true;
        host.controller().WriteFaults(faults);
        ASSERT_EQ(host.Tool("-install"), 255) << host.Logs();
        host.controller().ClearFaults();

        const std::string bundle = host.scratch() / "etc/rceclient.p12";
        const std::string aside = host.scratch() / "etc/.rceclient.p12.unconfirmed";
        struct stat status {};
        ASSERT_EQ(::stat(aside.c_str(), &status), 0) << "no unconfirmed bundle kept";
        EXPECT_EQ(status.st_mode & 0077, 0u);
        const std::string previous_bytes = ReadFile(bundle);
        const std::string aside_bytes = ReadFile(aside);
        EXPECT_NE(previous_bytes, aside_bytes);

        // A plain status changes no file.
        EXPECT_EQ(host.StatusJson({})["verdict"], "CRITICAL");
        EXPECT_EQ(ReadFile(bundle), previous_bytes);
        EXPECT_EQ(ReadFile(aside), aside_bytes);

        if (c.controller_kept_the_old)
            WriteFile(host.controller().stored_certificate_path(), *old_stored);
        {
            vek::Descriptor lock;
            if (c.run_holds_the_lock) {
                lock.reset(::open((host.scratch() / "etc/.rceclient.p12.lock").c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
            }
            const Json answer = host.Verify();
            EXPECT_EQ(answer["verdict"], c.verdict) << answer.dump(2) << host.Logs();
            EXPECT_EQ(answer["proof"]["current"], true) << answer.dump(2);
        }
        EXPECT_EQ(ReadFile(bundle), c.adopted ? aside_bytes : previous_bytes);
        EXPECT_EQ(::access(aside.c_str(), F_OK) == 0, c.run_holds_the_lock);

        // Once the lock is free, the next --verify settles it.
        if (c.run_holds_the_lock) {
            const Json again = host.Verify();
            EXPECT_EQ(again["verdict"], "OK") << again.dump(2) << host.Logs();
            EXPECT_EQ(ReadFile(bundle), aside_bytes);
            EXPECT_NE(::access(aside.c_str(), F_OK), 0);
        }
        EXPECT_EQ(host.StatusJson({})["verdict"], "OK");
    }
}

// Where the endpoint comes from when --endpoint is not given: the
// environment, then the settings file, then the controller's own LAN address
// asked over IPMI (ipmi_sim answers Get Channel Info with its 802.3 LAN
// channel 1 and Get LAN Configuration Parameters with the address 0.0.0.0,
// which is no address).
TEST(VerifyEndpointSourceTest, EnvironmentThenSettingsFileThenTheControllersLanAddress) {
    VerifyHost host;
    ASSERT_TRUE(Installed(host)) << host.Logs();
    MakeDirectories(host.scratch() / "etc/vekcertprov");

    WriteFile(host.SettingsFile(), "# written by the role\nendpoint=127.0.0.1:1\n");
    Json answer = host.StatusJson({"--verify"}, {{"VEKCERTPROV_ENDPOINT", host.Endpoint()}});
    EXPECT_EQ(answer["verdict"], "OK") << answer.dump(2);
    EXPECT_EQ(answer["proof"]["endpoint"], host.Endpoint());

    WriteFile(host.SettingsFile(), "# written by the role\nendpoint=" + host.Endpoint() + "\n");
    answer = host.StatusJson({"--verify"});
    EXPECT_EQ(answer["verdict"], "OK") << answer.dump(2);
    EXPECT_EQ(answer["proof"]["endpoint"], host.Endpoint());

    WriteFile(host.SettingsFile(), "password=secret\n");
    answer = host.StatusJson({"--verify"});
    EXPECT_EQ(answer["verdict"], "UNKNOWN") << answer.dump(2);
    EXPECT_NE(answer["summary"].get<std::string>().find("is refused"), std::string::npos);
    // The earlier decision about this bundle stays kept.
    EXPECT_EQ(answer["proof"]["outcome"], "not verified");
    EXPECT_EQ(host.StatusJson({})["proof"]["outcome"], "accepted");

    ::unlink(host.SettingsFile().c_str());
    answer = host.StatusJson({"--verify"});
    EXPECT_EQ(answer["verdict"], "UNKNOWN") << answer.dump(2);
    EXPECT_NE(answer["summary"].get<std::string>().find(
                  "the controller's LAN address is unknown: no LAN channel with an IP address"),
              std::string::npos)
        << answer.dump(2);
}

}  // namespace
}  // namespace vek::test
