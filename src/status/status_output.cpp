/*
 * Renders one verdict and the facts it was judged on in three independent forms: monitoring plugin
 * text, a single JSON object, and Prometheus gauges. The level, problems, days left and proof
 * flags are taken from the verdict as Judge filled them in; nothing is judged again here, so the
 * forms agree on them. The facts supply the detail around it, and each optional fact has its own
 * way of being absent: a reason line in the plugin text, null in JSON, a gauge without a sample in
 * Prometheus. The helpers at the top keep outside text from breaking the line structure of the
 * form it goes into.
 */
#include "status/status_output.h"

#include "record/record_json_objects.h"

namespace vek::status {
namespace {

using vek::record::Json;
using vek::record::OptionalJson;
using vek::record::RunOutcome;
using vek::record::WordOf;

// Missing text shows as a dash, so a detail line still has something after its colon.
std::string Optional(const std::optional<std::string>& text) {
    return text ? *text : std::string("-");
}

// Status line and details are single lines: a line end inside a reason
// would start a new detail line for the monitoring system.
std::string OneLine(std::string text) {
    // Each of these characters becomes one blank, so CRLF leaves two and the length stays the
    // same. The bar is replaced because plugin output begins its performance data there: a reason
    // such as "a|b" would otherwise be cut at "a" and "b" read as data.
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '|') c = ' ';
    }
    return text;
}

// A time that cannot be parsed gives the empty string, which Metric takes as "no sample". An
// unreadable time therefore leaves a gap in the series and not a false 0, which would read as
// 1970.
std::string Seconds(const std::string& rfc3339) {
    const std::optional<int64_t> seconds = vek::record::ParseRfc3339Utc(rfc3339);
    return seconds ? std::to_string(*seconds) : std::string();
}

// The help text goes out unescaped, so callers must pass literals without line feeds or
// backslashes. Each metric name needs this exactly once, before its samples.
void Header(std::string* text, const char* name, const char* help) {
    *text += std::string("# HELP ") + name + " " + help + "\n";
    *text += std::string("# TYPE ") + name + " gauge\n";
}

// An empty value means unknown: the HELP and TYPE lines are still written, but no sample follows.
// Callers with an optional fact pass an empty string and not "0", since 0 has a meaning of its own
// in several of these gauges.
void Metric(std::string* text, const char* name, const char* help, const std::string& value) {
    Header(text, name, help);
    if (!value.empty()) *text += std::string(name) + " " + value + "\n";
}

// A label value as the text exposition format quotes it: backslash, double
// quote and line feed escaped; a carriage return, which the format has no
// escape for, becomes a blank.
std::string LabelValue(const std::string& value) {
    // The result includes its own surrounding quotes, so callers write only the label's name and
    // the equals sign. For example, the value a"b becomes "a\"b".
    std::string quoted = "\"";
    for (const char c : value) {
        switch (c) {
            case '\\':
                quoted += "\\\\";
                break;
            case '"':
                quoted += "\\\"";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += ' ';
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

// The verdict's word as a label value of the state set.
const char* VerdictLabel(Level level) {
    // The switch has no default, so a compiler can warn when a new Level is left out. These words
    // are lower case, unlike LevelName's, and dashboards match them exactly.
    switch (level) {
        case Level::kOk:
            return "ok";
        case Level::kWarning:
            return "warning";
        case Level::kCritical:
            return "critical";
        case Level::kUnknown:
            return "unknown";
    }
    return "unknown";
}

}  // namespace

// The first line is built in a fixed order: level, summary, failure class, then the bar and the
// performance data. Detail lines follow, and where a fact is absent its reason takes the place of
// the values.
std::string PluginText(const Verdict& verdict, const StatusFacts& facts) {
    std::string text =
        "VEKCERTPROV " + std::string(LevelName(verdict.level)) + " - " + OneLine(verdict.summary);
    // This is the verdict's failure class, which Judge sets only when the failed run explains the
    // level. The "last run" line below shows the run's own class regardless, so the two can
    // differ.
    if (verdict.failure_class) text += std::string(" (") + WordOf(*verdict.failure_class) + ")";
    // The bar is added after OneLine has cleaned the summary, so it is the one that separates the
    // performance data. days_left is negative for an expired certificate: half a day past the end
    // gives -1.
    if (verdict.days_left) text += " | days_left=" + std::to_string(*verdict.days_left);
    text += "\n";
    // Every detail goes through OneLine before its line feed is added, so one call makes exactly
    // one line whatever the reasons and paths contain.
    const auto detail = [&](const std::string& line) { text += OneLine(line) + "\n"; };
    if (const auto& run = facts.record.record) {
        detail(std::string("last run: ") + WordOf(run->mode) + ", " + run->started + " to " +
               run->finished + ", " + WordOf(run->outcome) + " (exit status " +
               std::to_string(run->exit_status) + ")" +
               (run->failed_stage ? std::string(", failed at ") + WordOf(*run->failed_stage) : "") +
               (run->failure_class ? std::string(" [") + WordOf(*run->failure_class) + "]" : ""));
        if (run->reason) detail("reason: " + *run->reason);
        detail(std::string("bundle left: ") + WordOf(run->bundle) + "; INI flag: " +
               WordOf(run->ini_flag) + (run->ini_reason ? " (" + *run->ini_reason + ")" : ""));
        // The confirmation is separate from the run's outcome: a record whose last run failed can
        // still carry one.
        detail(run->confirmed ? "confirmed by the controller: " + run->confirmed->sha256 + " on " +
                                    run->confirmed->time
                              : std::string("confirmed by the controller: never"));
    } else {
        detail("record: " + std::string(vek::record::RecordStateName(facts.record.state)) + " (" +
               facts.record.reason + ")");
    }
    if (const auto& certificate = facts.bundle.certificate) {
        detail("bundle " + facts.bundle_path + ": " + certificate->sha256 + ", serial " +
               certificate->serial + ", valid " + certificate->not_before + " to " +
               certificate->not_after);
    } else {
        detail("bundle: " + facts.bundle.reason);
    }
    // The path is left out when it is empty, so the line does not end in a dangling " in ".
    detail("TLSCapable: " + Optional(facts.ini.value) +
           (facts.ini.ini_path.empty() ? "" : " in " + facts.ini.ini_path));
    if (const auto& proof = facts.proof.proof) {
        // The age is missing when the proof's time could not be parsed. A proof of another bundle
        // is still printed, but labelled as such, because it says nothing about the bundle now at
        // the path.
        detail("proof: " + std::string(vek::record::ProofOutcomeWord(proof->outcome)) + " at " +
               (proof->endpoint.empty() ? std::string("no endpoint") : proof->endpoint) + " on " +
               proof->time +
               (verdict.proof_age_seconds
                    ? " (" + std::to_string(*verdict.proof_age_seconds) + " s ago)"
                    : std::string()) +
               (verdict.proof_current ? ", of this bundle" : ", of another bundle") +
               (proof->reason ? ": " + *proof->reason : std::string()));
    } else {
        detail("proof: " + facts.proof.reason);
    }
    // These lines concern the --verify made by this invocation; a kept proof alone does not bring
    // them out.
    if (facts.live) {
        if (!facts.live->endpoint_source.empty())
            detail("endpoint from " + facts.live->endpoint_source);
        // Without a proof there was nothing to keep, and the "proof:" line above already gives the
        // reason.
        if (facts.proof.proof && !facts.live->not_kept.empty())
            detail("proof not kept in " + facts.proof_path + ": " + facts.live->not_kept);
        if (!facts.live->settled.empty()) detail("unconfirmed bundle: " + facts.live->settled);
    }
    return text;
}

std::string JsonText(const Verdict& verdict, const StatusFacts& facts) {
    Json json = Json::object();
    json["verdict"] = LevelName(verdict.level);
    // The number is the enum's value, which is also the plugin exit status. During a run it is the
    // level after Judge has capped it at WARNING, while the problems below can still include
    // critical ones.
    json["exit_status"] = static_cast<int>(verdict.level);
    json["summary"] = verdict.summary;
    json["problems"] = Json::array();
    // Judge has sorted these worst first, and the array keeps that order. Only the words are
    // written, not each problem's own level.
    for (const Problem& problem : verdict.problems) json["problems"].push_back(problem.text);
    json["record"] = vek::record::RecordStateName(facts.record.state);
    // Optional keys are set to null first and then overwritten when the fact exists, so a reader
    // finds the same top-level keys in every answer.
    json["in_progress"] = nullptr;
    if (facts.in_progress) json["in_progress"] = {{"pid", facts.in_progress->pid}};
    json["last_run"] = nullptr;
    json["confirmed"] = nullptr;
    if (const auto& run = facts.record.record) {
        json["last_run"] = vek::record::RunJson(*run, vek::record::RunJsonForm::kStatus);
        json["confirmed"] = vek::record::ConfirmedJson(run->confirmed);
    }
    json["certificate"] = nullptr;
    if (const auto& certificate = facts.bundle.certificate) {
        json["certificate"] = vek::record::CertificateJson(*certificate);
        // days_left depends on the current time and comes from the verdict, so it is added to the
        // object after CertificateJson has built it from the certificate's facts.
        json["certificate"]["days_left"] = OptionalJson(verdict.days_left);
    }
    json["ini_flag"] = OptionalJson(facts.ini.value);
    json["proof"] = nullptr;
    if (const auto& proof = facts.proof.proof) {
        json["proof"] = {
            {"time", proof->time},
            {"age_seconds", OptionalJson(verdict.proof_age_seconds)},
            {"endpoint", proof->endpoint},
            {"bundle_sha256", proof->bundle_sha256},
            {"server_certificate_sha256", OptionalJson(proof->server_certificate_sha256)},
            {"accepted", proof->outcome == vek::record::ProofOutcome::kAccepted},
            {"outcome", vek::record::ProofOutcomeWord(proof->outcome)},
            {"alert", OptionalJson(proof->alert)},
            {"reason", OptionalJson(proof->reason)},
            {"current", verdict.proof_current},
        };
    }
    // Compact output on one line. The replace handler matters: reasons and settings can hold bytes
    // that are not UTF-8, and the default handler would throw on them, leaving no answer at all.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string PrometheusText(const Verdict& verdict, const StatusFacts& facts) {
    std::string text;
    const auto& run = facts.record.record;
    const auto& certificate = facts.bundle.certificate;
    // The numbers are not a ranking: UNKNOWN is 3, yet Judge counts CRITICAL, 2, as worse. Alert
    // rules should compare for equality or use the state set below.
    Metric(&text, "vekcertprov_status",
           "Verdict of vekcertprov-status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.",
           std::to_string(static_cast<int>(verdict.level)));
    Header(&text, "vekcertprov_verdict",
           "Verdict of vekcertprov-status as a state set: 1 for the verdict that holds, 0 for "
           "the others.");
    // All four samples are written each time, so a series drops to 0 when the verdict changes and
    // does not vanish. For WARNING that gives ok 0, warning 1, critical 0, unknown 0.
    for (const Level level : {Level::kOk, Level::kWarning, Level::kCritical, Level::kUnknown}) {
        text += std::string("vekcertprov_verdict{verdict=\"") + VerdictLabel(level) + "\"} " +
                (level == verdict.level ? "1" : "0") + "\n";
    }
    Metric(&text, "vekcertprov_run_in_progress",
           "1 while a vekcertprov run holds the run lock, 0 otherwise.",
           facts.in_progress ? "1" : "0");
    Metric(&text, "vekcertprov_last_run_timestamp_seconds",
           "When the last vekcertprov run finished, in seconds since the epoch.",
           run ? Seconds(run->finished) : std::string());
    // A controller that does not support provisioning is no failed run: the
    // tool exits 0 and touches nothing (the verdict says WARNING).
    Metric(&text, "vekcertprov_last_run_success",
           "1 when the last vekcertprov run ended with exit status 0 (provisioned, or the "
           "controller does not support provisioning), 0 when it failed.",
           run ? std::string(run->outcome == RunOutcome::kFailed ? "0" : "1") : std::string());
    Header(&text, "vekcertprov_last_failure_info",
           "The failure class and stage of the last vekcertprov run, present when it failed.");
    // The value is fixed at 1 and the information is in the labels. A failed run without a class
    // or stage gives an empty label value. After a run that did not fail, only the header remains.
    if (run && run->outcome == RunOutcome::kFailed) {
        text += "vekcertprov_last_failure_info{class=" +
                LabelValue(run->failure_class ? WordOf(*run->failure_class) : "") +
                ",stage=" + LabelValue(run->failed_stage ? WordOf(*run->failed_stage) : "") +
                "} 1\n";
    }
    Metric(&text, "vekcertprov_certificate_expiry_timestamp_seconds",
           "When the bundle's client certificate expires, in seconds since the epoch.",
           certificate ? Seconds(certificate->not_after) : std::string());
    // Without a record, or with one that has no confirmation, there is no sample.
    Metric(&text, "vekcertprov_last_confirmed_timestamp_seconds",
           "When the controller last confirmed a whole certificate, in seconds since the epoch.",
           run && run->confirmed ? Seconds(run->confirmed->time) : std::string());
    const auto& proof = facts.proof.proof;
    // 0 covers a refused bundle, a verification that reached no result, and an accepted proof of a
    // different bundle. No proof at all gives no sample.
    Metric(&text, "vekcertprov_verified",
           "1 when the last vekcertprov-status --verify saw the controller accept the bundle now "
           "at the path, 0 otherwise.",
           proof ? std::string(verdict.proof_accepted ? "1" : "0") : std::string());
    // This is the time of the proof that was read, even if it is of another bundle, so it must be
    // read together with the gauge above.
    Metric(&text, "vekcertprov_last_verify_timestamp_seconds",
           "When vekcertprov-status --verify last presented the bundle to the controller, in "
           "seconds since the epoch.",
           proof ? Seconds(proof->time) : std::string());
    return text;
}

}  // namespace vek::status
