// The status program's rules on facts that whole runs cannot easily leave:
// each row a host's state, its verdict and the reason that must be named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/tls_capability_reading.h"
#include "status/status_output.h"
#include "status/verdict.h"

namespace vek::test {
namespace {

using status::Level;
constexpr record::RunOutcome kSuccess = record::RunOutcome::kSuccess;
constexpr record::RunOutcome kUnsupported = record::RunOutcome::kUnsupported;
constexpr record::RunOutcome kFailed = record::RunOutcome::kFailed;

constexpr int64_t kNow = 1798006508;  // 2026-12-23T06:15:08Z
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

record::RunRecord LastRun(record::RunOutcome outcome, bool confirmed) {
    record::RunRecord run;
    run.mode = record::RunMode::kInstall;
    run.started = run.finished = "2026-12-23T06:15:00Z";
    run.outcome = outcome;
    run.exit_status = outcome == record::RunOutcome::kFailed ? 255 : 0;
    run.bundle = record::BundleLeft::kNew;
    run.ini_flag = record::IniFlag::kSet;
    if (outcome == record::RunOutcome::kFailed) {
        run.failed_stage = record::FailedStage::kUpload;
        run.failure_class = record::FailureClass::kRetryLater;
        run.reason = "60-second limit passed at chunk 3 of 40";
    }
    if (confirmed) run.confirmed = record::ConfirmedCertificate{kSha, "2026-12-20T06:15:08Z"};
    return run;
}

struct Host {
    std::optional<record::RunRecord> run;
    record::RecordState record_state = record::RecordState::kFound;
    record::BundleState bundle_state = record::BundleState::kOpened;
    std::string bundle_sha = kSha;
    std::string not_after = "2036-12-20T06:15:08Z";
    std::optional<std::string> ini = std::string("TRUE");
};

status::StatusFacts FactsOf(const Host& host) {
    status::StatusFacts facts;
    facts.record.state = host.run ? record::RecordState::kFound : host.record_state;
    facts.record.record = host.run;
    if (!host.run) facts.record.reason = "no usable record";
    facts.bundle.state = host.bundle_state;
    if (host.bundle_state == record::BundleState::kOpened) {
        facts.bundle.certificate = record::CertificateFacts{
            host.bundle_sha, "01", "2026-12-19T06:15:08Z", host.not_after, "CN=Vek-Client"};
    } else {
        facts.bundle.reason = "bundle problem";
    }
    facts.ini.value = host.ini;
    facts.ini.ini_path = "agent/ini/krvekdy32.ini";
    if (!host.ini) facts.ini.reason = "TLSCapable is not set";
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
    expiring.not_after = "2027-01-10T06:15:08Z";
    Host expired = expiring;
    expired.not_after = "2026-12-23T06:15:08Z";  // this very second
    Host replaced;
    replaced.run = LastRun(kSuccess, true);
    replaced.bundle_sha = kOtherSha;
    Host unsupported_fresh;
    unsupported_fresh.run = LastRun(kUnsupported, false);
    unsupported_fresh.bundle_state = record::BundleState::kMissing;
    unsupported_fresh.ini = std::nullopt;
    Host unsupported_after_confirmation;
    unsupported_after_confirmation.run = LastRun(kUnsupported, true);
    Host failed_in_place;
    failed_in_place.run = LastRun(kFailed, true);
    Host failed_never_confirmed;
    failed_never_confirmed.run = LastRun(kFailed, false);
    failed_never_confirmed.bundle_state = record::BundleState::kMissing;
    Host flag_false;
    flag_false.run = LastRun(kSuccess, true);
    flag_false.ini = std::string("FALSE");
    Host no_record;
    no_record.record_state = record::RecordState::kMalformed;
    Host no_record_no_bundle = no_record;
    no_record_no_bundle.bundle_state = record::BundleState::kMissing;
    Host no_permission;
    no_permission.run = LastRun(kSuccess, true);
    no_permission.bundle_state = record::BundleState::kNoPermission;
    Host ok;
    ok.run = LastRun(kSuccess, true);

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
    };
    for (const Case& c : cases) {
        const status::StatusFacts facts = FactsOf(c.host);
        const status::Verdict verdict = status::Judge(facts, kNow, status::kDefaultWarnDays);
        EXPECT_EQ(verdict.level, c.level) << c.name << ": " << verdict.summary;
        if (c.level == Level::kOk) {
            EXPECT_TRUE(verdict.problems.empty()) << c.name;
            EXPECT_EQ(verdict.summary, "credential in place, expires 2036-12-20") << c.name;
        } else {
            ASSERT_FALSE(verdict.problems.empty()) << c.name;
            EXPECT_EQ(verdict.problems.front().level, c.level) << c.name;
            EXPECT_NE(verdict.problems.front().text.find(c.first_problem), std::string::npos)
                << c.name << ": " << verdict.problems.front().text;
            // The status line begins with the worst reason.
            EXPECT_EQ(verdict.summary.find(verdict.problems.front().text), 0u) << c.name;
        }
        const std::string line = status::PluginText(verdict, facts);
        EXPECT_EQ(line.rfind(std::string("VEKCERTPROV ") + status::LevelName(c.level) + " - ", 0),
                  0u)
            << c.name;
    }
    // A failed run whose credential stayed in place is said with when and why.
    EXPECT_NE(
        status::Judge(FactsOf(failed_never_confirmed), kNow, 30)
            .summary.find("no certificate was ever confirmed by the controller and the last run "
                          "(install, 2026-12-23T06:15:00Z) failed at upload"),
        std::string::npos);
}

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
        EXPECT_EQ(config::TlsCapabilityIn(c.text), c.value) << c.name;
    }
}

}  // namespace
}  // namespace vek::test
