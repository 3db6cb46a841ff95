// The status program's rules on facts that whole runs cannot easily leave:
// each row a host's state, its verdict and the reason that must be named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "config/tls_capability_reading.h"
#include "status/status_output.h"
#include "status/verdict.h"

namespace vek::test {
namespace {

using status::Level;
// Builds made-up host states, turns them into status facts and checks what the status program
// concludes from them, with no tool run and no real files. A Host goes through FactsOf to become
// StatusFacts, Judge weighs these against a fixed time, and the text functions render the verdict
// together with the same facts. The tables cover the severity and wording of the verdict, the
// plugin, JSON and Prometheus output, and the rounding of days left. A last test feeds INI text
// straight to the reader of the TLS flag.
constexpr record::RunOutcome kSuccess = record::RunOutcome::kSuccess;
constexpr record::RunOutcome kUnsupported = record::RunOutcome::kUnsupported;
constexpr record::RunOutcome kFailed = record::RunOutcome::kFailed;

// Judge takes the time as an argument, so the tests pin it here. The expiry dates in the tables
// are chosen relative to this second and must move with it.
constexpr int64_t kNow = 1798006508;  // 2026-12-23T06:15:08Z
// Has the length of a SHA-256 digest in hex. It is both the confirmed certificate and the default
// bundle's, so the two match unless a case sets kOtherSha.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

// The outcome and the confirmation are independent: a failed or unsupported run can still carry a
// certificate confirmed earlier, and the verdict depends on that difference.
record::RunRecord LastRun(record::RunOutcome outcome, bool confirmed) {
    record::RunRecord run;
    run.mode = record::RunMode::kInstall;
    run.started = run.finished = "2026-12-23T06:15:00Z";
    run.outcome = outcome;
    // An unsupported controller counts as exit status 0, like a success; of the three outcomes
    // used here, just a failure gives 255.
    run.exit_status = outcome == record::RunOutcome::kFailed ? 255 : 0;
    run.bundle = record::BundleLeft::kNew;
    run.ini_flag = record::IniFlag::kSet;
    // The failure fields stay at their defaults for the other outcomes, so a test that expects no
    // failure info gets a record without any.
    if (outcome == record::RunOutcome::kFailed) {
        run.failed_stage = record::FailedStage::kUpload;
        run.failure_class = record::FailureClass::kRetryLater;
        run.reason = "60-second limit passed at chunk 3 of 40";
    }
    if (confirmed) run.confirmed = record::ConfirmedCertificate{kSha, "2026-12-20T06:15:08Z"};
    return run;
}

// The defaults describe a good bundle and flag but no run record. A case therefore sets a run or a
// record state first and then changes just the facts it is about.
struct Host {
    std::optional<record::RunRecord> run;
    // Used only while run is empty, since FactsOf reports kFound whenever there is a run. A case
    // without a run should set it, or the facts would claim a found record that holds nothing.
    record::RecordState record_state = record::RecordState::kFound;
    record::BundleState bundle_state = record::BundleState::kOpened;
    std::string bundle_sha = kSha;
    // Ten years past kNow, far outside the warning days, so expiry plays no part unless a case
    // changes it.
    std::string not_after = "2036-12-20T06:15:08Z";
    // Empty means the flag is not set in the INI file, which is a different fact from a value
    // other than TRUE.
    std::optional<std::string> ini = std::string("TRUE");
    std::optional<pid_t> run_in_progress;
};

// Keeps the facts consistent: a record, certificate or INI value that is absent comes with a
// reason, and one that is present comes without. The reason texts are fixed so that the tables can
// look for them in the verdict.
status::StatusFacts FactsOf(const Host& host) {
    status::StatusFacts facts;
    facts.record.state = host.run ? record::RecordState::kFound : host.record_state;
    facts.record.record = host.run;
    if (!host.run) facts.record.reason = "no usable record";
    facts.bundle.state = host.bundle_state;
    // Certificate facts exist only for an opened bundle. For a missing or unreadable one the
    // certificate stays unset and "bundle problem" is what the verdict can quote.
    if (host.bundle_state == record::BundleState::kOpened) {
        facts.bundle.certificate = record::CertificateFacts{
            host.bundle_sha, "01", "2026-12-19T06:15:08Z", host.not_after, "CN=Vek-Client"};
    } else {
        facts.bundle.reason = "bundle problem";
    }
    facts.ini.value = host.ini;
    facts.ini.ini_path = "agent/ini/krvekdy32.ini";
    if (!host.ini) facts.ini.reason = "TLSCapable is not set";
    if (host.run_in_progress) facts.in_progress = status::RunInProgress{*host.run_in_progress};
    return facts;
}

TEST(VerdictTest, EachHostStateHasItsVerdictAndReason) {
    struct Case {
        const char* name;
        Host host;
        Level level;
        const char* first_problem;  // a part of the worst reason; "" for OK
    };
    Host expiring;
    expiring.run = LastRun(kSuccess, true);
    // 18 days after kNow, so inside the default 30 warning days but not yet expired.
    expiring.not_after = "2027-01-10T06:15:08Z";
    Host expired = expiring;
    // Pins the boundary: a certificate whose end equals the current second already counts as
    // expired, so the level is CRITICAL and not WARNING.
    expired.not_after = "2026-12-23T06:15:08Z";  // this very second
    Host replaced;
    replaced.run = LastRun(kSuccess, true);
    replaced.bundle_sha = kOtherSha;
    Host unsupported_fresh;
    // No bundle and no flag would be graver on their own, but a controller without support
    // explains both, so the row expects WARNING.
    unsupported_fresh.run = LastRun(kUnsupported, false);
    unsupported_fresh.bundle_state = record::BundleState::kMissing;
    unsupported_fresh.ini = std::nullopt;
    Host unsupported_after_confirmation;
    unsupported_after_confirmation.run = LastRun(kUnsupported, true);
    Host failed_in_place;
    // The bundle still matches the confirmed certificate, so the failure costs only a WARNING. The
    // next host has neither a confirmation nor a bundle, and there the same failure is CRITICAL.
    failed_in_place.run = LastRun(kFailed, true);
    Host failed_never_confirmed;
    failed_never_confirmed.run = LastRun(kFailed, false);
    failed_never_confirmed.bundle_state = record::BundleState::kMissing;
    Host flag_false;
    flag_false.run = LastRun(kSuccess, true);
    flag_false.ini = std::string("FALSE");
    Host no_record;
    no_record.record_state = record::RecordState::kMalformed;
    // Copies the malformed record and takes the bundle away as well. The pair shows the ranking:
    // an unreadable record alone is UNKNOWN, but a missing bundle outranks it with CRITICAL.
    Host no_record_no_bundle = no_record;
    no_record_no_bundle.bundle_state = record::BundleState::kMissing;
    Host no_permission;
    no_permission.run = LastRun(kSuccess, true);
    // A bundle this user may not read proves nothing about the credential, so UNKNOWN is expected
    // where a missing bundle could give CRITICAL.
    no_permission.bundle_state = record::BundleState::kNoPermission;
    Host ok;
    ok.run = LastRun(kSuccess, true);
    Host nothing;
    nothing.record_state = record::RecordState::kMissing;
    nothing.bundle_state = record::BundleState::kMissing;
    nothing.ini = std::nullopt;

    const std::vector<Case> cases = {
        {"in place", ok, Level::kOk, ""},
        {"expires within the warning days", expiring, Level::kWarning, "expires within 30 days"},
        {"expires now", expired, Level::kCritical, "expired on 2026-12-23"},
        {"bundle replaced", replaced, Level::kCritical, "not the one the controller confirmed"},
        {"unsupported, never provisioned", unsupported_fresh, Level::kWarning,
         "does not support certificate provisioning"},
        {"unsupported after a confirmation", unsupported_after_confirmation, Level::kWarning,
         "does not support"},
        {"last run failed, credential in place", failed_in_place, Level::kWarning,
         "failed at upload: 60-second limit"},
        {"last run failed, nothing ever confirmed", failed_never_confirmed, Level::kCritical,
         "bundle problem"},
        {"flag not TRUE", flag_false, Level::kWarning, "TLSCapable is \"FALSE\""},
        {"record malformed", no_record, Level::kUnknown, "no usable record"},
        {"record malformed and no bundle", no_record_no_bundle, Level::kCritical, "bundle problem"},
        {"bundle not readable by this user", no_permission, Level::kUnknown, "bundle problem"},
        {"nothing ever provisioned", nothing, Level::kCritical,
         "nothing was ever provisioned on this host (no run record, no bundle): run "
         "'vekcertprov -install'"},
    };
    for (const Case& c : cases) {
        const status::StatusFacts facts = FactsOf(c.host);
        const status::Verdict verdict = status::Judge(facts, kNow, status::kDefaultWarnDays);
        EXPECT_EQ(verdict.level, c.level) << c.name << ": " << verdict.summary;
        if (c.level == Level::kOk) {
            EXPECT_TRUE(verdict.problems.empty()) << c.name;
            EXPECT_EQ(verdict.summary, "credential in place, expires 2036-12-20") << c.name;
        } else {
            // Must be an ASSERT, because front() on an empty vector is undefined. It leaves the
            // whole test, so later rows are not checked after such a failure.
            ASSERT_FALSE(verdict.problems.empty()) << c.name;
            EXPECT_EQ(verdict.problems.front().level, c.level) << c.name;
            EXPECT_NE(verdict.problems.front().text.find(c.first_problem), std::string::npos)
                << c.name << ": " << verdict.problems.front().text;
            // The status line begins with the worst reason.
            EXPECT_EQ(verdict.summary.find(verdict.problems.front().text), 0u) << c.name;
        }
        // rfind with position 0 can match only at the start, which makes it a prefix test: a
        // WARNING row must begin "VEKCERTPROV WARNING - ".
        const std::string line = status::PluginText(verdict, facts);
        EXPECT_EQ(line.rfind(std::string("VEKCERTPROV ") + status::LevelName(c.level) + " - ", 0),
                  0u)
            << c.name;
    }
    // A host with nothing has one reason, not one for each missing file.
    EXPECT_EQ(status::Judge(FactsOf(nothing), kNow, 30).problems.size(), 1u);
    // A failed run whose credential stayed in place is said with when and why.
    EXPECT_NE(
        status::Judge(FactsOf(failed_never_confirmed), kNow, 30)
            .summary.find("no certificate was ever confirmed by the controller and the last run "
                          "(install, 2026-12-23T06:15:00Z) failed at upload"),
        std::string::npos);
}

// What a monitoring system reads off the answers: the class at the end of
// the plugin line when the verdict comes from a failed run, the state set,
// the failure info, and a run in progress that softens, never hides, the facts.
TEST(StatusOutputTest, EachHostStateShowsItsClassStateSetAndRunInProgress) {
    struct Case {
        const char* name;
        Host host;
        Level level;
        const char* line_start;        // of the plugin line
        const char* line_end;          // of its summary, before the performance data
        // Follows the run record, not the verdict: the replaced bundle's row still expects the
        // sample although its summary does not end in the failure class.
        const char* failure_info;      // the Prometheus sample; "" for none
        // "1" covers an unsupported controller as well as a success, and "0" a failure. Without a
        // record there is no run to report, so the sample must be absent rather than 0.
        const char* last_run_success;  // "" for no sample
    };
    Host ok;
    ok.run = LastRun(kSuccess, true);
    Host failed_in_place;
    failed_in_place.run = LastRun(kFailed, true);
    Host failed_never_confirmed;
    failed_never_confirmed.run = LastRun(kFailed, false);
    failed_never_confirmed.bundle_state = record::BundleState::kMissing;
    // The failed run is not the finding: the bundle was replaced by hand.
    Host failed_and_replaced = failed_in_place;
    failed_and_replaced.bundle_sha = kOtherSha;
    Host unsupported;
    unsupported.run = LastRun(kUnsupported, false);
    unsupported.bundle_state = record::BundleState::kMissing;
    unsupported.ini = std::nullopt;
    Host running_over_ok = ok;
    // Over a good credential the running PID is only put in front of the summary, and the level
    // stays OK.
    running_over_ok.run_in_progress = 4242;
    Host first_run_running;
    // A missing record and bundle are CRITICAL in the verdict table above. With a run under way
    // the same finding is still named, but at WARNING.
    first_run_running.record_state = record::RecordState::kMissing;
    first_run_running.bundle_state = record::BundleState::kMissing;
    first_run_running.run_in_progress = 4242;
    // A reason with the plugin format's separators in it.
    Host odd_reason = failed_in_place;
    // The bar, the carriage return and the line feed each become one blank, so "a|b\r\nc" is
    // expected as "a b  c" with two blanks before the c.
    odd_reason.run->reason = "cannot open a|b\r\nc";
    const char* kRetryLaterInfo =
        "vekcertprov_last_failure_info{class=\"retry-later\",stage=\"upload\"} 1";

    const std::vector<Case> cases = {
        {"in place", ok, Level::kOk, "VEKCERTPROV OK - credential in place", "2036-12-20", "", "1"},
        {"failed, credential in place", failed_in_place, Level::kWarning,
         "VEKCERTPROV WARNING - last run (install, ", " (retry-later)", kRetryLaterInfo, "0"},
        {"failed, nothing confirmed", failed_never_confirmed, Level::kCritical,
         "VEKCERTPROV CRITICAL - ", "60-second limit passed at chunk 3 of 40 (retry-later)",
         kRetryLaterInfo, "0"},
        {"failed, bundle replaced", failed_and_replaced, Level::kCritical,
         "VEKCERTPROV CRITICAL - the bundle's certificate is not the one",
         "60-second limit passed at chunk 3 of 40", kRetryLaterInfo, "0"},
        {"unsupported", unsupported, Level::kWarning,
         "VEKCERTPROV WARNING - the controller does not support", "(last run 2026-12-23T06:15:00Z)",
         "", "1"},
        {"run in progress over a credential in place", running_over_ok, Level::kOk,
         "VEKCERTPROV OK - run in progress (PID 4242); credential in place", "2036-12-20", "", "1"},
        {"first run in progress", first_run_running, Level::kWarning,
         "VEKCERTPROV WARNING - run in progress (PID 4242); nothing was ever provisioned",
         "run 'vekcertprov -install'", "", ""},
        {"separators in a reason", odd_reason, Level::kWarning,
         "VEKCERTPROV WARNING - last run (install, ", "cannot open a b  c (retry-later)",
         kRetryLaterInfo, "0"},
    };
    for (const Case& c : cases) {
        const status::StatusFacts facts = FactsOf(c.host);
        const status::Verdict verdict = status::Judge(facts, kNow, status::kDefaultWarnDays);
        EXPECT_EQ(verdict.level, c.level) << c.name << ": " << verdict.summary;

        const std::string text = status::PluginText(verdict, facts);
        const std::string line = text.substr(0, text.find('\n'));
        EXPECT_EQ(line.rfind(c.line_start, 0), 0u) << c.name << ": " << line;
        // Without performance data find returns npos and the whole line is taken as the summary.
        const std::string summary = line.substr(0, line.find(" | "));
        const std::string end = c.line_end;
        // Compares the tail of the summary with the expected end. The min keeps the unsigned
        // subtraction from wrapping: a 100-character summary and a 14-character end compare from
        // 86, while a summary shorter than the end compares from 0 and fails without throwing.
        EXPECT_EQ(summary.substr(summary.size() - std::min(summary.size(), end.size())), end)
            << c.name << ": " << line;
        // Only the separator before the performance data, no carriage return.
        EXPECT_LE(std::count(line.begin(), line.end(), '|'), 1) << c.name;
        EXPECT_EQ(line.find('\r'), std::string::npos) << c.name;

        const std::string json = status::JsonText(verdict, facts);
        EXPECT_NE(json.find(c.host.run_in_progress ? "\"in_progress\":{\"pid\":4242}"
                                                   : "\"in_progress\":null"),
                  std::string::npos)
            << c.name << ": " << json;

        const std::string prometheus = status::PrometheusText(verdict, facts);
        // All four levels must be exported for every host, the current one as 1 and the other
        // three as 0. A WARNING host thus needs verdict="warning" at 1 and ok, critical and
        // unknown at 0.
        for (const Level level : {Level::kOk, Level::kWarning, Level::kCritical, Level::kUnknown}) {
            std::string word = status::LevelName(level);
            for (char& letter : word) letter = static_cast<char>(std::tolower(letter));
            // The line feeds at both ends make the search match a whole line, so a value such as
            // 10 cannot pass for 1.
            const std::string sample = "\nvekcertprov_verdict{verdict=\"" + word + "\"} " +
                                       (level == c.level ? "1" : "0") + "\n";
            EXPECT_NE(prometheus.find(sample), std::string::npos) << c.name << ": " << sample;
        }
        EXPECT_NE(prometheus.find(std::string("\nvekcertprov_run_in_progress ") +
                                  (c.host.run_in_progress ? "1" : "0") + "\n"),
                  std::string::npos)
            << c.name;
        if (*c.failure_info != '\0') {
            EXPECT_NE(prometheus.find(std::string("\n") + c.failure_info + "\n"), std::string::npos)
                << c.name << ": " << prometheus;
        } else {
            EXPECT_EQ(prometheus.find("\nvekcertprov_last_failure_info{"), std::string::npos)
                << c.name;
        }
        const std::string success = "\nvekcertprov_last_run_success ";
        if (*c.last_run_success != '\0') {
            EXPECT_NE(prometheus.find(success + c.last_run_success + "\n"), std::string::npos)
                << c.name;
        } else {
            EXPECT_EQ(prometheus.find(success), std::string::npos) << c.name;
        }
    }
}

// The plugin line's performance data starts at its one '|': a '|' in a
// reason, a path or the INI value must not start it early, on the status
// line or on a detail line.
TEST(StatusOutputTest, BarInAReasonPathOrIniValueStaysOutOfThePerformanceData) {
    Host host;
    host.run = LastRun(kFailed, true);
    // Imitates real performance data. Copied unchanged, it would put a false days_left of 9999
    // ahead of the true one.
    host.run->reason = "refused | days_left=9999";
    host.ini = std::string("TRUE|FALSE");
    status::StatusFacts facts = FactsOf(host);
    facts.bundle_path = "etc/a|b/rceclient.p12";
    facts.ini.ini_path = "agent/ini|x/krvekdy32.ini";
    const status::Verdict verdict = status::Judge(facts, kNow, status::kDefaultWarnDays);
    const std::string text = status::PluginText(verdict, facts);
    const std::string first_line = text.substr(0, text.find('\n'));
    EXPECT_EQ(std::count(first_line.begin(), first_line.end(), '|'), 1) << first_line;
    EXPECT_NE(first_line.find(" | days_left="), std::string::npos) << first_line;
    // The search starts where the first line ends, so it covers the detail lines alone, where the
    // odd paths and INI value could bring in a bar.
    EXPECT_EQ(text.find('|', first_line.size()), std::string::npos) << text;
}

// A warning needs fewer whole days left than warn_days: 30 against 30 is OK, 29 against 30 warns,
// and 0 against 0 is OK. Rounding goes down below zero too: 86,399 seconds past the end is -1 day,
// where plain integer division would give 0.
TEST(VerdictTest, DaysLeftAreWholeDaysRoundedDown) {
    Host host;
    host.run = LastRun(kSuccess, true);
    struct Case {
        std::string not_after;
        int warn_days;
        int64_t days_left;
        Level level;
    };
    const std::vector<Case> cases = {
        {"2027-01-22T06:15:08Z", 30, 30, Level::kOk},       // exactly 30 days: not within
        {"2027-01-22T06:15:07Z", 30, 29, Level::kWarning},  // a second less
        {"2027-01-22T06:15:07Z", 0, 29, Level::kOk},
        {"2026-12-23T06:15:09Z", 0, 0, Level::kOk},
        {"2026-12-22T06:15:08Z", 30, -1, Level::kCritical},
        {"2026-12-22T06:15:09Z", 30, -1, Level::kCritical},
    };
    for (const Case& c : cases) {
        // The one host is reused and only its expiry changes, so a differing level comes from the
        // date and the warning days.
        host.not_after = c.not_after;
        const status::Verdict verdict = status::Judge(FactsOf(host), kNow, c.warn_days);
        EXPECT_EQ(verdict.days_left, c.days_left) << c.not_after;
        EXPECT_EQ(verdict.level, c.level) << c.not_after << ": " << verdict.summary;
    }
}

TEST(TlsCapabilityReadingTest, FlagIsReadAsTheIniWriterWritesIt) {
    struct Case {
        const char* name;
        const char* text;
        // An absent flag and an empty value are different answers: a commented-out line gives
        // nullopt, "TLSCapable=" gives "".
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {"plain", "[Tavik TLS Capability]\nTLSCapable=TRUE\n", "TRUE"},
        {"other letter case and blanks", "[ tavik tls capability ]\n  tlscapable =  TRUE\n",
         "TRUE"},
        {"CRLF and a byte order mark", "\xEF\xBB\xBF[Tavik TLS Capability]\r\nTLSCapable=TRUE\r\n",
         "TRUE"},
        {"trailing blank kept", "[Tavik TLS Capability]\nTLSCapable=TRUE \n", "TRUE "},
        {"other section", "[Other]\nTLSCapable=TRUE\n", std::nullopt},
        {"commented out", "[Tavik TLS Capability]\n;TLSCapable=TRUE\n# TLSCapable=TRUE\n",
         std::nullopt},
        {"first occurrence wins", "[Tavik TLS Capability]\nTLSCapable=FALSE\nTLSCapable=TRUE\n",
         "FALSE"},
        {"empty value", "[Tavik TLS Capability]\nTLSCapable=\n", ""},
        {"no line end", "[Tavik TLS Capability]\nTLSCapable=TRUE", "TRUE"},
        {"CR line ends", "[Tavik TLS Capability]\rTLSCapable=TRUE\rOther=1\r", "TRUE"},
        {"CR line ends, flag last without one", "; agent\r[Tavik TLS Capability]\rTLSCapable=TRUE",
         "TRUE"},
        {"a lone CR inside an LF file is the line's", "[Tavik TLS Capability]\nTLSCapable=TR\rUE\n",
         "TR\rUE"},
        {"empty file", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // The rows also fix what ends a line. A carriage return alone does so only in a text
        // without line feeds; in "TR\rUE" followed by a line feed it belongs to the value, while
        // the one in a CRLF pair is dropped.
        EXPECT_EQ(config::TlsCapabilityIn(c.text), c.value) << c.name;
    }
}

}  // namespace
}  // namespace vek::test
