// What real runs of the tool against the simulated controller leave in the
// run record, and what vekcertprov-status makes of it: one row per state of
// a host, from a fresh scratch directory and controller each. The status
// program's test copy reads its wall clock from VEK_TEST_WALL_CLOCK.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "certificate/openssl_ptr.h"
#include "record/run_record.h"
#include "simulator/testing/simulated_controller.h"
#include "support/certificate_helpers.h"
#include "testkit/child_process.h"
#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using Json = nlohmann::json;

std::set<std::string> EntriesOf(const std::string& directory) {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        entries.insert(entry.path().filename().string());
    return entries;
}

class StatusHost {
  public:
    StatusHost() {
        MakeDirectories(scratch_ / "etc");
        MakeDirectories(scratch_ / "agent/ini");
    }

    ProcessResult Tool(const std::string& mode) {
        return RunProcess({VEK_TEST_TOOL, mode}, Options(controller_.LibraryEnvironment()));
    }

    // vekcertprov-status with `arguments`; its wall clock `days` after now.
    ProcessResult Status(const std::vector<std::string>& arguments, double days = 0) {
        std::map<std::string, std::string> environment;
        if (days != 0)
            environment["VEK_TEST_WALL_CLOCK"] =
                std::to_string(static_cast<long long>(time(nullptr) + days * 86400));
        std::vector<std::string> argv = {VEK_TEST_STATUS};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProcess(argv, Options(environment));
    }

    Json StatusJson(double days = 0) {
        const ProcessResult result = Status({"--json"}, days);
        Json json = Json::parse(result.standard_output, nullptr, false);
        EXPECT_TRUE(json.is_object()) << result.standard_output << result.standard_error;
        if (json.is_object()) {
            EXPECT_EQ(json["exit_status"], result.exit_status);
        }
        return json;
    }

    // SHA-256 of the certificate the controller stored; empty when none.
    std::string StoredSha256() const {
        const std::optional<std::string> pem = controller_.StoredCertificate();
        if (!pem) return {};
        const certificate::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
        const certificate::X509Ptr stored(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        return stored ? record::CertificateSha256(stored.get()) : std::string();
    }

    // A bundle the controller never saw, made with the openssl command.
    void WriteForeignBundle(const std::string& path) {
        const std::string directory = scratch_ / "foreign";
        MakeDirectories(directory);
        ASSERT_EQ(RunShell("cd '" + directory +
                           "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem "
                           "-out certificate.pem -subj /CN=by-hand -days 30 2>/dev/null && "
                           "openssl pkcs12 -export -in certificate.pem -inkey key.pem "
                           "-passout pass:qupa -out '" +
                           path + "'"),
                  0);
    }

    std::string Bundle() const { return scratch_ / "etc/rceclient.p12"; }
    std::string KeptCopy() const { return scratch_ / "etc/.rceclient.p12.previous"; }
    std::string Record() const { return scratch_ / "var/lib/vekcertprov/last-run.json"; }
    std::string Ini() const { return scratch_ / "agent/ini/krvekdy32.ini"; }
    const ScratchDirectory& scratch() const { return scratch_; }
    SimulatedController& controller() { return controller_; }

  private:
    ProcessOptions Options(std::map<std::string, std::string> environment) const {
        ProcessOptions options;
        options.working_directory = scratch_.path();
        options.environment = std::move(environment);
        options.environment["LD_LIBRARY_PATH"] = StandinLibraryPath();
        options.environment["KRSUPT_AGENT_DIR"] = scratch_ / "agent";
        return options;
    }

    ScratchDirectory scratch_;
    SimulatedController controller_{scratch_.path()};
};

// The expected last run: fields that must have these values (null included).
using Fields = std::map<std::string, Json>;

struct HostState {
    const char* name;
    // Brings the host into the state; returns what the last run exited with.
    std::function<int(StatusHost&)> arrange;
    Fields last_run;
    const char* verdict;
    const char* problem;  // a part of the worst reason; "" for OK
    // The certificate at the bundle path is the one the controller stores.
    bool bundle_is_stored;
    double days = 0;  // the status program's wall clock, days from now
};

// Whether the summary ends with a failure class in parentheses, as in
// " (retry-later)": lower-case words joined by single hyphens. (A hand check:
// <regex> costs this file about ten seconds to compile under the sanitizers.)
bool EndsWithFailureClass(const std::string& summary) {
    const std::size_t open = summary.rfind(" (");
    if (open == std::string::npos || summary.back() != ')') return false;
    const std::string words = summary.substr(open + 2, summary.size() - open - 3);
    if (words.empty() || words.front() == '-' || words.back() == '-') return false;
    for (std::size_t at = 0; at < words.size(); ++at) {
        const char c = words[at];
        if (c == '-' ? words[at + 1] == '-' : (c < 'a' || c > 'z')) return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const HostState& state) {
    return out << state.name;
}

int Install(StatusHost& host) {
    return host.Tool("-install").exit_status;
}

int InstallRefusedAt(StatusHost& host, uint16_t offset) {
    ControllerFaults faults;
    faults.upload_refuse_offset = offset;
    faults.upload_refuse_code = 0xD4;
    host.controller().WriteFaults(faults);
    return Install(host);
}

int InstallUnsupported(StatusHost& host) {
    ControllerFaults faults;
    faults.unsupported_code = 0xC1;
    host.controller().WriteFaults(faults);
    return Install(host);
}

const Fields kSuccess = {{"mode", "install"},       {"outcome", "success"},      {"exit_status", 0},
                         {"failed_stage", nullptr}, {"class", nullptr},          {"bundle", "new"},
                         {"ini_flag", "set"},       {"completion_code", nullptr}};

const std::vector<HostState> kHostStates = {
    {"success", Install, kSuccess, "OK", "", true},
    {"unsupported",
     InstallUnsupported,
     {{"outcome", "unsupported"}, {"exit_status", 0}, {"ini_flag", "not written"}},
     "WARNING",
     "does not support certificate provisioning",
     false},
    {"refused_mid_upload_without_previous_credential",
     [](StatusHost& host) { return InstallRefusedAt(host, 50); },
     {{"outcome", "failed"},
      {"exit_status", 255},
      {"failed_stage", "upload"},
      {"class", "controller-refused"},
      {"completion_code", 0xD4},
      {"offset", 50},
      {"bundle", "none"},
      {"ini_flag", "not written"}},
     "CRITICAL",
     "no bundle",
     false},
    {"refused_mid_upload_with_previous_credential",
     [](StatusHost& host) {
         if (Install(host) != 0) return -1;
         return InstallRefusedAt(host, 50);
     },
     {{"outcome", "failed"},
      {"exit_status", 255},
      {"failed_stage", "upload"},
      {"class", "controller-refused"},
      {"completion_code", 0xD4},
      {"offset", 50},
      {"bundle", "previous restored"},
      {"ini_flag", "not written"}},
     "WARNING",
     "failed at upload",
     true},
    {"ini_write_failed",
     [](StatusHost& host) {
         // A directory where the INI file belongs: the upload succeeds, the flag cannot be set.
         MakeDirectories(host.Ini());
         return Install(host);
     },
     {{"outcome", "success"}, {"exit_status", 0}, {"bundle", "new"}, {"ini_flag", "not set"}},
     "WARNING",
     "krvekdy32.ini",
     true},
    {"bundle_replaced_by_hand",
     [](StatusHost& host) {
         const int status = Install(host);
         host.WriteForeignBundle(host.Bundle());
         return status;
     },
     kSuccess, "CRITICAL", "not the one the controller confirmed", false},
    {"bundle_deleted",
     [](StatusHost& host) {
         const int status = Install(host);
         unlink(host.Bundle().c_str());
         return status;
     },
     kSuccess, "CRITICAL", "no bundle at", false},
    {"bundle_not_pkcs12",
     [](StatusHost& host) {
         const int status = Install(host);
         WriteFile(host.Bundle(), "-----BEGIN CERTIFICATE-----\n");
         return status;
     },
     kSuccess, "CRITICAL", "is not PKCS#12", false},
    {"certificate_expired", Install, kSuccess, "CRITICAL", "certificate expired on", true, 3660},
    {"certificate_expiring", Install, kSuccess, "WARNING", "expires within 30 days", true, 3640},
    // The kept copy's removal failed after a successful run (as with EIO):
    // the copy of the earlier bundle stays. The next run, which the controller
    // refuses at once, must not put that copy back over the confirmed bundle.
    {"stale_copy_after_success_then_refused_run",
     [](StatusHost& host) {
         if (Install(host) != 0) return -1;
         const std::string earlier = ReadFile(host.Bundle());
         if (Install(host) != 0) return -1;
         WriteFile(host.KeptCopy(), earlier);
         return InstallRefusedAt(host, 0);
     },
     {{"outcome", "failed"},
      {"failed_stage", "upload"},
      {"completion_code", 0xD4},
      {"offset", 0},
      {"bundle", "previous restored"}},
     "WARNING",
     "failed at upload",
     true},
    // A stale copy of another bundle, then a controller answering 0xC1: the
    // run changes nothing, so the bundle must stay the confirmed one.
    {"stale_copy_then_unsupported",
     [](StatusHost& host) {
         if (Install(host) != 0) return -1;
         host.WriteForeignBundle(host.KeptCopy());
         return InstallUnsupported(host);
     },
     {{"outcome", "unsupported"}, {"exit_status", 0}, {"bundle", "unchanged"}},
     "WARNING",
     "does not support certificate provisioning",
     true},
};

class HostStateTest : public ::testing::TestWithParam<HostState> {};

TEST_P(HostStateTest, RecordAndVerdict) {
    const HostState& state = GetParam();
    StatusHost host;
    const int last_status = state.arrange(host);
    ASSERT_NE(last_status, -1) << "an arranging run failed: " << host.controller().Log();

    const Json answer = host.StatusJson(state.days);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["verdict"], state.verdict) << answer.dump(2);
    EXPECT_EQ(answer["record"], "found");
    const Json& last_run = answer["last_run"];
    ASSERT_TRUE(last_run.is_object()) << answer.dump(2);
    EXPECT_EQ(last_run["exit_status"], last_status);
    for (const auto& [field, value] : state.last_run) {
        EXPECT_EQ(last_run[field], value) << field << " in " << last_run.dump(2);
    }
    if (last_run["outcome"] == "failed") {
        EXPECT_TRUE(last_run["reason"].is_string()) << last_run.dump(2);
    }
    if (*state.problem != '\0') {
        ASSERT_FALSE(answer["problems"].empty());
        EXPECT_NE(answer["problems"][0].get<std::string>().find(state.problem), std::string::npos)
            << answer.dump(2);
    } else {
        EXPECT_TRUE(answer["problems"].empty()) << answer.dump(2);
    }

    const std::string stored = host.StoredSha256();
    const Json& certificate = answer["certificate"];
    if (state.bundle_is_stored) {
        ASSERT_TRUE(certificate.is_object()) << answer.dump(2);
        EXPECT_EQ(certificate["sha256"], stored);
        EXPECT_EQ(answer["confirmed"]["sha256"], stored);
        EXPECT_FALSE(FileExists(host.KeptCopy()));
    } else if (certificate.is_object()) {
        EXPECT_NE(certificate["sha256"], stored);
    }

    // The record on disk: 0644, and nothing secret in it.
    struct stat status {};
    ASSERT_EQ(stat(host.Record().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    const std::string text = ReadFile(host.Record());
    EXPECT_EQ(text.find("qupa"), std::string::npos);
    EXPECT_EQ(text.find("-----BEGIN"), std::string::npos);
    EXPECT_EQ(text.find(host.controller().admin_user()), std::string::npos);

    // The plugin form agrees with the JSON one.
    const ProcessResult plugin = host.Status({}, state.days);
    EXPECT_EQ(plugin.exit_status, answer["exit_status"]);
    EXPECT_EQ(plugin.standard_output.rfind("VEKCERTPROV " + answer["verdict"].get<std::string>() +
                                               " - " + answer["summary"].get<std::string>(),
                                           0),
              0u)
        << plugin.standard_output;
}

INSTANTIATE_TEST_SUITE_P(StatusFromRuns, HostStateTest, ::testing::ValuesIn(kHostStates),
                         [](const auto& info) { return std::string(info.param.name); });

// A provisioned host whose record is then damaged or replaced.
class BrokenRecordTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(host_.Tool("-install").exit_status, 0); }
    StatusHost host_;
};

TEST_F(BrokenRecordTest, EachBrokenRecordIsUnknownWithItsReason) {
    const std::string whole = ReadFile(host_.Record());
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: no record
        const char* record;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "missing"},
        {"empty", "", "malformed"},
        {"truncated", whole.substr(0, whole.size() / 2), "malformed"},
        {"not JSON", "last run: fine\n", "malformed"},
        {"wrong type", "{\"format\": 1, \"mode\": 3}", "malformed"},
        {"future format", "{\"format\": 2, \"whatever\": true}", "unknown format"},
        {"too large", whole + std::string(record::kMostRecordBytes, '\n'), "too large"},
    };
    for (const Case& c : cases) {
        unlink(host_.Record().c_str());
        if (c.text) WriteFile(host_.Record(), *c.text);
        const Json answer = host_.StatusJson();
        ASSERT_TRUE(answer.is_object()) << c.name;
        EXPECT_EQ(answer["verdict"], "UNKNOWN") << c.name << ": " << answer.dump(2);
        EXPECT_EQ(answer["record"], c.record) << c.name;
        EXPECT_TRUE(answer["last_run"].is_null()) << c.name;
        EXPECT_TRUE(answer["certificate"].is_object()) << c.name;  // the bundle is still read
    }
    // The next run settles with no usable record and writes a sound one again.
    ASSERT_EQ(host_.Tool("-install").exit_status, 0);
    EXPECT_EQ(host_.StatusJson()["verdict"], "OK");
}

TEST_F(BrokenRecordTest, WrongCommandLineIsUnknownAndWritesNothing) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--json", "--prometheus"},
                                               {"--warn-days"},
                                               {"--warn-days", "-1"},
                                               {"--warn-days", "30days"},
                                               {"--warn-days", "36501"},
                                               {"--warn-days", "2147483648"},
                                               {"--warn-days", "99999999999999999999"},
                                               {"--output"},
                                               {"-install"}}) {
        const ProcessResult result = host_.Status(arguments);
        EXPECT_EQ(result.exit_status, 3) << arguments.back();
        EXPECT_EQ(result.standard_output.rfind("VEKCERTPROV UNKNOWN - wrong command line", 0), 0u)
            << result.standard_output;
    }
    EXPECT_EQ(host_.scratch().Entries(),
              (std::set<std::string>{"agent", "controller", "etc", "var"}));
}

TEST_F(BrokenRecordTest, OutputFileIsWrittenWholeAndTheExitStatusIsStillTheVerdict) {
    const std::string output = host_.scratch() / "metrics/vekcertprov.prom";
    MakeDirectories(host_.scratch() / "metrics");
    const ProcessResult written = host_.Status({"--prometheus", "--output", output});
    EXPECT_EQ(written.exit_status, 0);
    EXPECT_EQ(written.standard_output, "");
    EXPECT_EQ(ReadFile(output), host_.Status({"--prometheus"}).standard_output);
    struct stat status {};
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(EntriesOf(host_.scratch() / "metrics"), std::set<std::string>{"vekcertprov.prom"});

    unlink(host_.Bundle().c_str());
    EXPECT_EQ(host_.Status({"--json", "--output", output}).exit_status, 2);
    EXPECT_EQ(Json::parse(ReadFile(output))["verdict"], "CRITICAL");

    const ProcessResult unwritable =
        host_.Status({"--output", host_.scratch() / "no-such-directory/status.txt"});
    EXPECT_EQ(unwritable.exit_status, 3);
    EXPECT_EQ(unwritable.standard_output.rfind("VEKCERTPROV UNKNOWN - cannot write", 0), 0u);
}

// --output replaces the name it is given: a symbolic or hard link there is
// replaced by the new file, and what it pointed to stays as it was.
TEST_F(BrokenRecordTest, OutputOverALinkReplacesTheLinkNotItsTarget) {
    const std::string target = host_.scratch() / "target.txt";
    const std::string symbolic = host_.scratch() / "symbolic.prom";
    const std::string hard = host_.scratch() / "hard.prom";
    WriteFile(target, "not the status program's\n");
    ASSERT_EQ(symlink(target.c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(link(target.c_str(), hard.c_str()), 0);
    const std::string expected = host_.Status({"--prometheus"}).standard_output;
    for (const std::string& output : {symbolic, hard}) {
        EXPECT_EQ(host_.Status({"--prometheus", "--output", output}).exit_status, 0) << output;
        struct stat status {};
        ASSERT_EQ(lstat(output.c_str(), &status), 0) << output;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << output;
        EXPECT_EQ(status.st_nlink, 1u) << output;
        EXPECT_EQ(ReadFile(output), expected) << output;
    }
    EXPECT_EQ(ReadFile(target), "not the status program's\n");
}

// What a monitoring system sees of a host: the plugin line (level, words,
// the failure class at its end), and the Prometheus state set, failure info,
// run-in-progress and last-run-success series. One row per host state, each
// brought about by real runs against the simulated controller.
struct MonitoredState {
    const char* name;
    // Brings the host into the state; false when an arranging run went wrong.
    std::function<bool(StatusHost&)> arrange;
    const char* level;                    // "OK", "WARNING", ...
    const char* words;                    // a part of the plugin line's summary
    const char* failure_class;            // at the plugin line's end and as a label; "" for none
    const char* stage;                    // the failure info's stage label
    std::optional<int> last_run_success;  // nullopt: no sample
};

std::ostream& operator<<(std::ostream& out, const MonitoredState& state) {
    return out << state.name;
}

bool WithFaults(StatusHost& host, const ControllerFaults& faults, const std::string& mode,
                int expected_exit) {
    host.controller().WriteFaults(faults);
    return host.Tool(mode).exit_status == expected_exit;
}

const std::vector<MonitoredState> kMonitoredStates = {
    {"healthy", [](StatusHost& host) { return Install(host) == 0; }, "OK",
     "credential in place, expires ", "", "", 1},
    {"refused", [](StatusHost& host) { return InstallRefusedAt(host, 50) == 255; }, "CRITICAL",
     "failed at upload", "controller-refused", "upload", 0},
    // 181 busy answers outlast the IPMI library's re-sends of the first chunk.
    {"busy",
     [](StatusHost& host) {
         ControllerFaults faults;
         faults.busy_count = 181;
         return WithFaults(host, faults, "-delete", 255);
     },
     "CRITICAL", "controller busy", "retry-later", "upload", 0},
    // Sessions open, the certificate command is never answered.
    {"silent_controller",
     [](StatusHost& host) {
         ControllerFaults faults;
         faults.answer_nothing = true;
         return WithFaults(host, faults, "-install", 255);
     },
     "CRITICAL", "failed at upload", "retry-later", "upload", 0},
    {"nothing_provisioned", [](StatusHost&) { return true; }, "CRITICAL",
     "nothing was ever provisioned on this host (no run record, no bundle): run "
     "'vekcertprov -install'",
     "", "", std::nullopt},
    {"not_supported", [](StatusHost& host) { return InstallUnsupported(host) == 0; }, "WARNING",
     "does not support certificate provisioning", "", "", 1},
};

// The Prometheus samples of vekcertprov-status --prometheus, by series.
std::map<std::string, double> PrometheusSamples(StatusHost& host);

class MonitoredStateTest : public ::testing::TestWithParam<MonitoredState> {};

TEST_P(MonitoredStateTest, PluginLineAndSeries) {
    const MonitoredState& state = GetParam();
    StatusHost host;
    ASSERT_TRUE(state.arrange(host)) << host.controller().Log();

    const ProcessResult plugin = host.Status({});
    const std::string line = plugin.standard_output.substr(0, plugin.standard_output.find('\n'));
    EXPECT_EQ(line.rfind("VEKCERTPROV " + std::string(state.level) + " - ", 0), 0u) << line;
    EXPECT_NE(line.find(state.words), std::string::npos) << line;
    const std::string summary = line.substr(0, line.find(" | "));
    if (*state.failure_class != '\0') {
        const std::string suffix = " (" + std::string(state.failure_class) + ")";
        EXPECT_EQ(summary.substr(summary.size() - std::min(summary.size(), suffix.size())), suffix)
            << line;
    } else {
        EXPECT_FALSE(EndsWithFailureClass(summary)) << line;
    }
    // Said once: the summary does not repeat the host's one fact.
    EXPECT_EQ(line.find(state.words), line.rfind(state.words)) << line;

    const std::map<std::string, double> samples = PrometheusSamples(host);
    for (const char* verdict : {"ok", "warning", "critical", "unknown"}) {
        std::string level = verdict;
        for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string series = std::string("vekcertprov_verdict{verdict=\"") + verdict + "\"}";
        ASSERT_EQ(samples.count(series), 1u) << series;
        EXPECT_EQ(samples.at(series), level == state.level ? 1 : 0) << series;
    }
    EXPECT_EQ(samples.at("vekcertprov_run_in_progress"), 0);
    const std::string failure_info = std::string("vekcertprov_last_failure_info{class=\"") +
                                     state.failure_class + "\",stage=\"" + state.stage + "\"}";
    size_t failure_series = 0;
    for (const auto& [series, value] : samples)
        if (series.rfind("vekcertprov_last_failure_info", 0) == 0) ++failure_series;
    if (*state.failure_class != '\0') {
        EXPECT_EQ(failure_series, 1u);
        EXPECT_EQ(samples.count(failure_info), 1u) << failure_info;
    } else {
        EXPECT_EQ(failure_series, 0u);
    }
    if (state.last_run_success) {
        EXPECT_EQ(samples.at("vekcertprov_last_run_success"), *state.last_run_success);
    } else {
        EXPECT_EQ(samples.count("vekcertprov_last_run_success"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(MonitoringFromRuns, MonitoredStateTest,
                         ::testing::ValuesIn(kMonitoredStates),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that holds the lock shows in every form, naming its PID, without the
// status program taking the lock; once it ends the host is judged again.
TEST(RunInProgressTest, ShownInEveryFormWhileTheRunHoldsTheLock) {
    StatusHost host;
    ControllerFaults faults;
    faults.delay_ms = 100;  // about 45 chunks: 4.5 s of upload
    host.controller().WriteFaults(faults);
    std::thread run([&host] { EXPECT_EQ(host.Tool("-install").exit_status, 0); });

    // The event waited for: the status program sees the run (at most 30 s).
    Json answer;
    for (int attempt = 0; attempt < 600; ++attempt) {
        answer = host.StatusJson();
        if (!answer["in_progress"].is_null()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(answer["in_progress"].is_object()) << answer.dump(2);
    const int pid = answer["in_progress"]["pid"].get<int>();
    // The PID is the running tool's.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
              std::filesystem::path(VEK_TEST_TOOL));
    // A first run in progress on a host with nothing: not a page-worthy state.
    EXPECT_EQ(answer["verdict"], "WARNING") << answer.dump(2);
    const ProcessResult plugin = host.Status({});
    EXPECT_EQ(plugin.exit_status, 1);
    EXPECT_EQ(plugin.standard_output.rfind(
                  "VEKCERTPROV WARNING - run in progress (PID " + std::to_string(pid) + ")", 0),
              0u)
        << plugin.standard_output;
    const std::map<std::string, double> during = PrometheusSamples(host);
    EXPECT_EQ(during.at("vekcertprov_run_in_progress"), 1);
    EXPECT_EQ(during.at("vekcertprov_verdict{verdict=\"warning\"}"), 1);

    run.join();
    answer = host.StatusJson();
    EXPECT_TRUE(answer["in_progress"].is_null()) << answer.dump(2);
    EXPECT_EQ(answer["verdict"], "OK") << answer.dump(2);
    EXPECT_EQ(PrometheusSamples(host).at("vekcertprov_run_in_progress"), 0);
}

// A loopback TCP port that is free right now (node_exporter is started on it
// and checked to be the one that answers).
uint16_t FreeLoopbackPort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// The samples of a Prometheus text page, by series (name and labels).
std::map<std::string, double> Samples(const std::string& page) {
    std::map<std::string, double> samples;
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        samples[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
    }
    return samples;
}

std::map<std::string, double> PrometheusSamples(StatusHost& host) {
    const ProcessResult result = host.Status({"--prometheus"});
    EXPECT_EQ(result.standard_error, "");
    return Samples(result.standard_output);
}

// node_exporter with only its textfile collector, reading `directory`, on a
// free loopback port; stopped when the owner goes.
class NodeExporter {
  public:
    NodeExporter(const std::string& directory, const std::string& log) {
        port_ = FreeLoopbackPort();
        pid_ = StartHelperProgram(
            {VEK_NODE_EXPORTER_PATH, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
             "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + directory},
            log);
    }
    ~NodeExporter() { TerminateAndReap(pid_, std::chrono::seconds(10)); }
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;

    // /metrics through curl; empty while node_exporter is not up yet (it is
    // given up to 20 s to start listening).
    std::string Scrape() const {
        const std::string command = std::string(VEK_CURL_PATH) +
                                    " -sf http://127.0.0.1:" + std::to_string(port_) + "/metrics";
        for (int attempt = 0; attempt < 200; ++attempt) {
            std::string page;
            if (RunShell(command, &page) == 0 && !page.empty()) return page;
            if (WaitForExit(pid_, std::chrono::milliseconds(100))) return {};  // it ended
        }
        return {};
    }

  private:
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST(NodeExporterTest, PrometheusOutputIsScrapedWithItsValues) {
    StatusHost host;
    ASSERT_EQ(host.Tool("-install").exit_status, 0);
    const Json answer = host.StatusJson();
    ASSERT_EQ(answer["verdict"], "OK") << answer.dump(2);
    const std::string textfiles = host.scratch() / "textfiles";
    MakeDirectories(textfiles);
    ASSERT_EQ(
        host.Status({"--prometheus", "--output", textfiles + "/vekcertprov.prom"}).exit_status, 0);

    NodeExporter exporter(textfiles, host.scratch() / "node-exporter.log");
    std::map<std::string, double> samples = Samples(exporter.Scrape());
    ASSERT_FALSE(samples.empty()) << ReadFile(host.scratch() / "node-exporter.log");
    const auto seconds = [](const Json& time) {
        return static_cast<double>(*record::ParseRfc3339Utc(time.get<std::string>()));
    };
    EXPECT_EQ(samples.at("node_textfile_scrape_error"), 0);
    EXPECT_EQ(samples.at("vekcertprov_status"), 0);
    EXPECT_EQ(samples.at("vekcertprov_last_run_success"), 1);
    EXPECT_EQ(samples.at("vekcertprov_last_run_timestamp_seconds"),
              seconds(answer["last_run"]["finished"]));
    EXPECT_EQ(samples.at("vekcertprov_certificate_expiry_timestamp_seconds"),
              seconds(answer["certificate"]["not_after"]));
    EXPECT_EQ(samples.at("vekcertprov_last_confirmed_timestamp_seconds"),
              seconds(answer["confirmed"]["time"]));

    // A CRITICAL host is scraped as such, and a file node_exporter cannot
    // parse shows as its scrape error: the check above is not blind.
    unlink(host.Bundle().c_str());
    EXPECT_EQ(
        host.Status({"--prometheus", "--output", textfiles + "/vekcertprov.prom"}).exit_status, 2);
    WriteFile(textfiles + "/broken.prom", "vekcertprov_status{ 1\n");
    samples = Samples(exporter.Scrape());
    EXPECT_EQ(samples.at("node_textfile_scrape_error"), 1);
    unlink((textfiles + "/broken.prom").c_str());
    samples = Samples(exporter.Scrape());
    EXPECT_EQ(samples.at("node_textfile_scrape_error"), 0);
    EXPECT_EQ(samples.at("vekcertprov_status"), 2);
    EXPECT_EQ(samples.count("vekcertprov_certificate_expiry_timestamp_seconds"), 0u);
}

}  // namespace
}  // namespace vek::test
