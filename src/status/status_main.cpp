// vekcertprov-status: is this host's TLS client credential in place? Reads
// the run record, the kept proof, the bundle and the agent's INI flag, and
// answers as a monitoring plugin (exit 0 OK, 1 WARNING, 2 CRITICAL, 3
// UNKNOWN), as JSON or as Prometheus text. Writes nothing but the --output
// file, and confines itself to that before it reads anything; --verify also
// presents the bundle to the controller and keeps the proof in the state
// directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "certificate/material_settings.h"
#include "config/tls_capability_reading.h"
#include "platform/file_identity.h"
#include "platform/file_replacement.h"
#include "platform/system_log.h"
#include "record/run_record.h"
#include "status/live_proof.h"
#include "status/status_confinement.h"
#include "status/status_facts.h"
#include "status/status_output.h"
#include "status/status_settings.h"
#include "status/verdict.h"
#include "status/wall_clock.h"

namespace {

using vek::status::Level;

constexpr const char* kUsage =
    "usage: vekcertprov-status [--json | --prometheus] [--warn-days DAYS] [--output FILE]\n"
    "                          [--verify [--endpoint HOST[:PORT]]]\n";
constexpr long kMostWarnDays = 36500;
constexpr mode_t kOutputMode = 0644;  // read by node_exporter and monitoring users

enum class Form { kPlugin, kJson, kPrometheus };

struct Options {
    Form form = Form::kPlugin;
    int warn_days = vek::status::kDefaultWarnDays;
    std::string output;
    bool verify = false;
    std::string endpoint;  // --endpoint; empty when not given
};

// The answer to a wrong command line: UNKNOWN, as the convention has it.
int WrongCommandLine(const std::string& what) {
    std::printf("VEKCERTPROV UNKNOWN - wrong command line: %s\n", what.c_str());
    std::fputs(kUsage, stderr);
    return static_cast<int>(Level::kUnknown);
}

bool ParseDays(const char* text, int* days) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > kMostWarnDays)
        return false;
    *days = static_cast<int>(value);
    return true;
}

// What an option that takes a value says when the value is missing; nullptr
// for the other arguments.
const char* MissingValueWords(const std::string& name) {
    if (name == "--warn-days") return "--warn-days needs a number of days";
    if (name == "--output") return "--output needs a file";
    if (name == "--endpoint") return "--endpoint needs HOST[:PORT]";
    return nullptr;
}

// Sets the option `name` (one MissingValueWords knows) to `value`; what is
// wrong with the value, or an empty text.
std::string SetValueOption(const std::string& name, const std::string& value, Options* options) {
    if (value.empty()) return MissingValueWords(name);
    if (name == "--warn-days") {
        if (!ParseDays(value.c_str(), &options->warn_days))
            return "--warn-days takes 0 to " + std::to_string(kMostWarnDays) + ", not '" + value +
                   "'";
    } else if (name == "--output") {
        options->output = value;
    } else {
        options->endpoint = value;
    }
    return {};
}

// Reads the command line into `options`; an empty text when it is sound,
// else what is wrong with it.
std::string ParseOptions(int argc, char** argv, Options* options, bool* help) {
    bool form_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto equals = argument.find('=');
        const bool has_value = argument.compare(0, 2, "--") == 0 && equals != std::string::npos;
        const std::string name = has_value ? argument.substr(0, equals) : argument;
        const bool known_flag = name == "--json" || name == "--prometheus" || name == "--verify" ||
                                name == "--help" || name == "-h";
        if (MissingValueWords(name) != nullptr) {
            if (!has_value && i + 1 >= argc) return MissingValueWords(name);
            std::string wrong =
                SetValueOption(name, has_value ? argument.substr(equals + 1) : argv[++i], options);
            if (!wrong.empty()) return wrong;
        } else if (has_value || !known_flag) {
            return "unknown argument '" + argument + "'";
        } else if (name == "--json" || name == "--prometheus") {
            if (form_given) return "--json and --prometheus exclude each other";
            form_given = true;
            options->form = name == "--json" ? Form::kJson : Form::kPrometheus;
        } else if (name == "--verify") {
            options->verify = true;
        } else {
            *help = true;
        }
    }
    if (!options->endpoint.empty() && !options->verify) return "--endpoint needs --verify";
    return {};
}

// The live proof; it replaces the kept one among the facts.
vek::status::LiveVerification Verify(const Options& options, int64_t now_seconds,
                                     vek::record::ProofRead* proof,
                                     std::optional<vek::record::CertificateFacts>* presented) {
    vek::status::LiveProofSettings settings;
    settings.endpoint_option = options.endpoint;
    settings.settings_path = vek::status::StatusSettingsPath();
    settings.bundle_path = vek::certificate::BundlePath();
    settings.bundle_password = vek::certificate::BundlePassword();
    settings.proof_path = vek::record::ProofPath();
    settings.time_limit = vek::status::VerifyTimeLimit();
    settings.now_seconds = now_seconds;
    vek::status::LiveProof live = vek::status::ProveAtController(settings);
    *presented = std::move(live.presented);
    if (live.proof) {
        proof->state = vek::record::ProofState::kFound;
        proof->reason.clear();
        proof->proof = std::move(live.proof);
    }
    return {live.endpoint_source, live.reason, live.not_kept, live.settled};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    const std::string wrong = ParseOptions(argc, argv, &options, &help);
    if (!wrong.empty()) return WrongCommandLine(wrong);
    if (help) {
        std::fputs(kUsage, stdout);
        return static_cast<int>(Level::kUnknown);
    }
    // --verify also writes its proof in the state directory, and the server
    // certificate's download writes to the null device.
    vek::status::ConfineStatus(options.output, options.verify);

    // With --verify the program's own files are read on a second thread from
    // here on, while the crypto library starts and the proof waits on the
    // controller (the kernel's lock table alone can take tens of
    // milliseconds). The host support library is asked for the INI flag's
    // path afterwards, on this thread: only one thread at a time calls the
    // platform libraries. The bundle is opened once, for the proof and the
    // facts alike, unless a run replaced it meanwhile.
    std::optional<vek::platform::FileIdentity> bundle_before;
    std::future<vek::status::StatusFacts> local;
    if (options.verify) {
        bundle_before = vek::platform::IdentityOf(vek::certificate::BundlePath());
        local = std::async(std::launch::async, vek::status::GatherOwnFileFacts);
    }

    // The crypto library starts here, once: a start that fails (it reads
    // /proc/sys/crypto/fips_enabled, loads its configuration) is an answer,
    // not an abort in the middle of a later call.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
        vek::platform::LogEvent(LOG_ERR, "status failed: the crypto library did not start");
        std::printf("VEKCERTPROV UNKNOWN - the crypto library (OpenSSL) did not start\n");
        return static_cast<int>(Level::kUnknown);
    }
    const int64_t now_seconds = vek::status::WallClockSeconds();
    vek::status::StatusFacts facts;
    if (!options.verify) {
        facts = vek::status::GatherFacts();
    } else {
        vek::record::ProofRead live_proof;
        std::optional<vek::record::CertificateFacts> presented;
        const vek::status::LiveVerification live =
            Verify(options, now_seconds, &live_proof, &presented);
        facts = local.get();
        facts.ini = vek::config::ReadTlsCapability();
        facts.live = live;
        if (live_proof.proof) facts.proof = std::move(live_proof);
        if (presented && bundle_before &&
            vek::platform::IdentityOf(facts.bundle_path) == bundle_before) {
            facts.bundle.state = vek::record::BundleState::kOpened;
            facts.bundle.certificate = std::move(presented);
        } else {
            // Not opened for the proof, or replaced since: the status reads
            // the bundle at the path now and says what it finds.
            facts.bundle =
                vek::record::ReadBundle(facts.bundle_path, vek::certificate::BundlePassword());
        }
    }
    const vek::status::Verdict verdict = vek::status::Judge(facts, now_seconds, options.warn_days);
    std::string text;
    switch (options.form) {
        case Form::kPlugin:
            text = vek::status::PluginText(verdict, facts);
            break;
        case Form::kJson:
            text = vek::status::JsonText(verdict, facts);
            break;
        case Form::kPrometheus:
            text = vek::status::PrometheusText(verdict, facts);
            break;
    }

    if (options.output.empty()) {
        std::fputs(text.c_str(), stdout);
        return static_cast<int>(verdict.level);
    }
    const vek::platform::FileReplacement written =
        vek::platform::ReplaceFile(options.output, kOutputMode, [&](std::FILE* file) {
            return std::fwrite(text.data(), 1, text.size(), file) == text.size();
        });
    if (written != vek::platform::FileReplacement::kReplaced) {
        const vek::platform::ErrnoText error(errno);
        std::printf("VEKCERTPROV UNKNOWN - cannot write %s: %s\n", options.output.c_str(),
                    error.c_str());
        return static_cast<int>(Level::kUnknown);
    }
    return static_cast<int>(verdict.level);
}
