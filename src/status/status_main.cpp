// vekcertprov-status: is this host's TLS client credential in place? Reads
// the run record, the bundle and the agent's INI flag, and answers as a
// monitoring plugin (exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN), as JSON or
// as Prometheus text. Writes nothing but the --output file, and confines
// itself to that before it reads anything.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_replacement.h"
#include "platform/system_log.h"
#include "status/status_confinement.h"
#include "status/status_facts.h"
#include "status/status_output.h"
#include "status/verdict.h"
#include "status/wall_clock.h"

namespace {

using vek::status::Level;

constexpr const char* kUsage =
    "usage: vekcertprov-status [--json | --prometheus] [--warn-days DAYS] [--output FILE]\n";
constexpr long kMostWarnDays = 36500;
constexpr mode_t kOutputMode = 0644;  // read by node_exporter and monitoring users

enum class Form { kPlugin, kJson, kPrometheus };

struct Options {
    Form form = Form::kPlugin;
    int warn_days = vek::status::kDefaultWarnDays;
    std::string output;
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

// Reads the command line into `options`; an empty text when it is sound,
// else what is wrong with it.
std::string ParseOptions(int argc, char** argv, Options* options, bool* help) {
    bool form_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string value;
        bool has_value = false;
        const auto equals = argument.find('=');
        std::string name = argument;
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            has_value = true;
        }
        const auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if ((name == "--json" || name == "--prometheus") && !has_value) {
            if (form_given) return "--json and --prometheus exclude each other";
            form_given = true;
            options->form = name == "--json" ? Form::kJson : Form::kPrometheus;
        } else if (name == "--warn-days") {
            if (!take_value()) return "--warn-days needs a number of days";
            if (!ParseDays(value.c_str(), &options->warn_days))
                return "--warn-days takes 0 to " + std::to_string(kMostWarnDays) + ", not '" +
                       value + "'";
        } else if (name == "--output") {
            if (!take_value() || value.empty()) return "--output needs a file";
            options->output = value;
        } else if ((name == "--help" || name == "-h") && !has_value) {
            *help = true;
        } else {
            return "unknown argument '" + argument + "'";
        }
    }
    return {};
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
    vek::status::ConfineStatus(options.output, /*verify=*/false);

    const vek::status::StatusFacts facts = vek::status::GatherFacts();
    const vek::status::Verdict verdict =
        vek::status::Judge(facts, vek::status::WallClockSeconds(), options.warn_days);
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
