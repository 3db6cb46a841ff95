// What the proof of --verify does to the verdict: the controller's own word
// about the bundle now at the path, against what the run record believes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "status/status_output.h"
#include "status/verdict.h"

namespace vek::test {
namespace {

using record::Proof;
using record::ProofOutcome;
using status::Level;
constexpr record::RunOutcome kSuccess = record::RunOutcome::kSuccess;
constexpr record::RunOutcome kFailed = record::RunOutcome::kFailed;

constexpr int64_t kNow = 1798006508;  // 2026-12-23T06:15:08Z
// The certificate in the bundle at the path, as FactsOf() sets it up. A proof or confirmation with
// this value is about that bundle; one with the other value is about some other bundle.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

// An empty fingerprint means that no run has ever confirmed a certificate. The run is put at
// 06:00:00, about a quarter of an hour before kNow, and the proofs in the table are dated on
// either side of it.
record::RunRecord LastRun(record::RunOutcome outcome, const std::string& confirmed_sha) {
    const bool failed = outcome == record::RunOutcome::kFailed;
    record::RunRecord run = {};
    run.mode = record::RunMode::kInstall;
    run.started = run.finished = "2026-12-23T06:00:00Z";
    run.outcome = outcome;
    run.exit_status = failed ? 255 : 0;
    run.bundle = failed ? record::BundleLeft::kPreviousRestored : record::BundleLeft::kNew;
    run.ini_flag = failed ? record::IniFlag::kNotWritten : record::IniFlag::kSet;
    if (failed) {
        run.failed_stage = record::FailedStage::kUpload;
        run.failure_class = record::FailureClass::kRetryLater;
        run.reason = "the IPMI library did not complete the command at offset 1100";
    }
    if (!confirmed_sha.empty())
        run.confirmed = record::ConfirmedCertificate{confirmed_sha, "2026-12-20T06:15:08Z"};
    return run;
}

// A failed run after which the controller may hold another certificate
// than the one at the bundle path (which it had confirmed before).
record::RunRecord MayHold(record::ControllerMayHold what) {
    // The confirmed certificate matches the bundle, so the record would otherwise look settled for
    // it. What makes these cases critical is the word on what the controller may hold.
    record::RunRecord run = LastRun(kFailed, kSha);
    run.controller_may_hold = what;
    return run;
}

Proof ProofOf(ProofOutcome outcome, const std::string& sha, const std::string& time) {
    Proof proof;
    proof.time = time;
    proof.endpoint = "10.0.0.5:443";
    proof.bundle_sha256 = sha;
    // The controller's own server certificate, kept different from the bundle's so that a mix-up
    // of the two fields would change a verdict.
    proof.server_certificate_sha256 = kOtherSha;
    proof.outcome = outcome;
    // An accepted proof has neither alert nor reason. For the other outcomes the text set here is
    // what the cases search for in the first problem.
    if (outcome == ProofOutcome::kRefused) {
        proof.alert = "bad certificate";
        proof.reason = "the controller refused the bundle with the TLS alert \"bad certificate\"";
    } else if (outcome == ProofOutcome::kNotVerified) {
        proof.reason = "cannot connect to 10.0.0.5:443: Connection refused";
    }
    return proof;
}

// The level and the verified flag are separate expectations: a proof from before a failed run
// still counts as verified, while the verdict stays a warning.
struct Case {
    const char* name;
    std::optional<record::RunRecord> run;  // nothing: the record is lost
    std::optional<Proof> proof;
    bool live;  // the proof was made by this invocation's --verify
    Level level;
    const char* first_problem;  // a part of the worst reason; "" for OK
    bool verified;              // vekcertprov_verified
};

// Turns a case into the facts that Judge() reads. Only the record, the proof and the live flag
// vary.
status::StatusFacts FactsOf(const Case& c) {
    status::StatusFacts facts;
    facts.record.state = c.run ? record::RecordState::kFound : record::RecordState::kMissing;
    facts.record.record = c.run;
    if (!c.run) facts.record.reason = "no record at var/lib/vekcertprov/last-run.json";
    if (c.proof) {
        facts.proof.state = record::ProofState::kFound;
        facts.proof.proof = c.proof;
    } else {
        facts.proof.reason = "never verified";
    }
    // The bundle opens, its certificate is valid from 2026-12-19 to 2036-12-20 with kNow well
    // inside, and the INI flag is set. None of these adds a problem, so any problem found comes
    // from the record or the proof.
    facts.bundle.state = record::BundleState::kOpened;
    facts.bundle.certificate = record::CertificateFacts{kSha, "01", "2026-12-19T06:15:08Z",
                                                        "2036-12-20T06:15:08Z", "CN=Vek-Client"};
    facts.ini.value = std::string("TRUE");
    if (c.live) facts.live = status::LiveVerification{"--endpoint", "", "", ""};
    return facts;
}

TEST(ProofVerdictTest, TheControllersWordSettlesWhatTheRecordBelieves) {
    // One hour before the run in LastRun(), and the next one ten minutes after it. Which side of
    // the run a proof falls on decides whether it can outweigh what the run left behind.
    const std::string before_run = "2026-12-23T05:00:00Z";
    const std::string after_run = "2026-12-23T06:10:00Z";
    // A proof settles the verdict if it is about the bundle at the path and later than the last
    // run: accepted clears a lost record, a failed run or a doubt about what the controller holds,
    // and refused is critical even after a confirmation. A proof of another bundle changes
    // nothing. An attempt without a decision counts only when this invocation made it; an older
    // one leaves the confirmed record standing.
    const std::vector<Case> cases = {
        {"record lost, this bundle proven", std::nullopt,
         ProofOf(ProofOutcome::kAccepted, kSha, after_run), false, Level::kOk, "", true},
        {"record lost, another bundle proven", std::nullopt,
         ProofOf(ProofOutcome::kAccepted, kOtherSha, after_run), false, Level::kUnknown,
         "no record", false},
        {"record lost its confirmation, this bundle proven", LastRun(kSuccess, kOtherSha),
         ProofOf(ProofOutcome::kAccepted, kSha, after_run), true, Level::kOk, "", true},
        {"confirmed, then refused (controller reset)", LastRun(kSuccess, kSha),
         ProofOf(ProofOutcome::kRefused, kSha, after_run), false, Level::kCritical,
         "TLS alert \"bad certificate\"", false},
        {"confirmed, another bundle refused", LastRun(kSuccess, kSha),
         ProofOf(ProofOutcome::kRefused, kOtherSha, after_run), false, Level::kOk, "", false},
        {"confirmed, this --verify reached no decision", LastRun(kSuccess, kSha),
         ProofOf(ProofOutcome::kNotVerified, kSha, after_run), true, Level::kUnknown,
         "not verified at the controller: cannot connect", false},
        {"confirmed, an earlier --verify reached no decision", LastRun(kSuccess, kSha),
         ProofOf(ProofOutcome::kNotVerified, kSha, after_run), false, Level::kOk, "", false},
        {"failed run, never confirmed, proven after it", LastRun(kFailed, ""),
         ProofOf(ProofOutcome::kAccepted, kSha, after_run), false, Level::kOk, "", true},
        {"failed run, never confirmed, proven before it", LastRun(kFailed, ""),
         ProofOf(ProofOutcome::kAccepted, kSha, before_run), false, Level::kWarning,
         "failed at upload", true},
        {"never verified", LastRun(kSuccess, kSha), std::nullopt, false, Level::kOk, "", false},
        {"last chunk unanswered", MayHold(record::ControllerMayHold::kNew), std::nullopt, false,
         Level::kCritical, "the controller may hold the new certificate; run -install again",
         false},
        {"probe stored, upload failed", MayHold(record::ControllerMayHold::kProbe), std::nullopt,
         false, Level::kCritical,
         "the controller may hold no valid certificate; run -install again", false},
        {"last chunk unanswered, then proven", MayHold(record::ControllerMayHold::kNew),
         ProofOf(ProofOutcome::kAccepted, kSha, after_run), true, Level::kOk, "", true},
        {"probe stored, then proven", MayHold(record::ControllerMayHold::kProbe),
         ProofOf(ProofOutcome::kAccepted, kSha, after_run), false, Level::kOk, "", true},
        {"last chunk unanswered, then refused", MayHold(record::ControllerMayHold::kNew),
         ProofOf(ProofOutcome::kRefused, kSha, after_run), true, Level::kCritical, "TLS alert",
         false},
        {"last chunk unanswered, proven before the run", MayHold(record::ControllerMayHold::kNew),
         ProofOf(ProofOutcome::kAccepted, kSha, before_run), false, Level::kCritical,
         "may hold the new certificate", true},
    };
    for (const Case& c : cases) {
        const status::StatusFacts facts = FactsOf(c);
        const status::Verdict verdict = status::Judge(facts, kNow, status::kDefaultWarnDays);
        EXPECT_EQ(verdict.level, c.level) << c.name << ": " << verdict.summary;
        if (c.level == Level::kOk) {
            EXPECT_TRUE(verdict.problems.empty()) << c.name << ": " << verdict.summary;
        } else {
            // Fatal, because front() on an empty vector is undefined. It ends the whole test, so
            // the cases after this one do not run.
            ASSERT_FALSE(verdict.problems.empty()) << c.name;
            // The problems are ordered with the worst first, so the one that set the level is
            // looked at here.
            EXPECT_NE(verdict.problems.front().text.find(c.first_problem), std::string::npos)
                << c.name << ": " << verdict.problems.front().text;
        }
        // The summary may say this only when the verdict is OK and a proof backs it. A verified
        // bundle under a warning must not read as accepted, nor may an OK that rests on the record
        // alone.
        EXPECT_EQ(verdict.summary.find("accepted by the controller") != std::string::npos,
                  c.level == Level::kOk && c.verified)
            << c.name << ": " << verdict.summary;
        const std::string metrics = status::PrometheusText(verdict, facts);
        // The leading line end ties the name to the start of a line, so comment lines that mention
        // the metric do not match. With a proof the whole line is expected with its 1 or 0.
        // Without one even the name must be absent, so that "never verified" is not reported as a
        // 0.
        const std::string verified_line =
            c.proof ? std::string("\nvekcertprov_verified ") + (c.verified ? "1" : "0") + "\n"
                    : std::string("\nvekcertprov_verified ");
        EXPECT_EQ(metrics.find(verified_line) != std::string::npos, c.proof.has_value())
            << c.name << "\n"
            << metrics;
        // The age is counted for every proof, whatever its outcome or bundle: 308 seconds for the
        // one at 06:10:00 and 4508 for the one at 05:00:00.
        if (c.proof) {
            EXPECT_EQ(verdict.proof_age_seconds,
                      kNow - record::ParseRfc3339Utc(c.proof->time).value())
                << c.name;
        }
    }
}

}  // namespace
}  // namespace vek::test
