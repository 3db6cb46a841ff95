#include "status/verdict.h"

#include <algorithm>

#include "config/tls_capability.h"

namespace vek::status {
namespace {

using vek::record::BundleState;
using vek::record::RecordState;
using vek::record::RunOutcome;
using vek::record::WordOf;

constexpr int64_t kSecondsPerDay = int64_t{24} * 60 * 60;

// Worst first: a credential that is known to be broken, then one that
// cannot be judged, then one that is in place with a flaw.
int Severity(Level level) {
    switch (level) {
        case Level::kCritical:
            return 3;
        case Level::kUnknown:
            return 2;
        case Level::kWarning:
            return 1;
        case Level::kOk:
            return 0;
    }
    return 0;
}

std::string DateOf(const std::string& rfc3339) {
    return rfc3339.substr(0, 10);
}

std::string LastRunWords(const vek::record::RunRecord& run) {
    std::string words =
        std::string("last run (") + WordOf(run.mode) + ", " + run.finished + ") failed";
    if (run.failed_stage) words += std::string(" at ") + WordOf(*run.failed_stage);
    if (run.reason) words += ": " + *run.reason;
    return words;
}

// What the proof (kept or just made) says about the bundle now at the path.
struct ProofFinding {
    const vek::record::Proof* proof = nullptr;  // the proof read, current or not
    bool current = false;                       // of the bundle now at the path
    bool accepted = false;                      // current and accepted
    bool refused = false;                       // current and refused
};

ProofFinding FindingOf(const StatusFacts& facts) {
    ProofFinding finding;
    if (!facts.proof.proof) return finding;
    finding.proof = &*facts.proof.proof;
    finding.current = facts.bundle.certificate &&
                      facts.bundle.certificate->sha256 == finding.proof->bundle_sha256;
    finding.accepted =
        finding.current && finding.proof->outcome == vek::record::ProofOutcome::kAccepted;
    finding.refused =
        finding.current && finding.proof->outcome == vek::record::ProofOutcome::kRefused;
    return finding;
}

// True when `later` (RFC 3339) is not before `earlier`.
bool NotBefore(const std::string& later, const std::string& earlier) {
    const std::optional<int64_t> a = vek::record::ParseRfc3339Utc(later);
    const std::optional<int64_t> b = vek::record::ParseRfc3339Utc(earlier);
    return a && b && *a >= *b;
}

int64_t FloorDays(int64_t seconds) {
    return seconds >= 0 ? seconds / kSecondsPerDay
                        : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
}

// What this invocation's --verify, or a kept proof of this bundle, says.
void AddProofProblems(const StatusFacts& facts, const ProofFinding& proof,
                      std::vector<Problem>& problems) {
    if (facts.live) {
        if (!proof.proof) {
            problems.push_back({Level::kUnknown, "not verified: " + facts.live->reason});
        } else if (proof.proof->outcome == vek::record::ProofOutcome::kNotVerified) {
            problems.push_back(
                {Level::kUnknown, "not verified at the controller: " +
                                      proof.proof->reason.value_or("no reason given")});
        }
    }
    if (proof.refused) {
        problems.push_back(
            {Level::kCritical, "the controller refused the bundle with the TLS alert \"" +
                                   proof.proof->alert.value_or("unknown") + "\" on " +
                                   proof.proof->time +
                                   " (a reset or replaced controller?); run -install again"});
    }
}

// What the last run says about the bundle at the path, when no proof after
// it settled that. `proven` is an accepted proof of this bundle from before
// the run.
void AddRunProblems(const vek::record::RunRecord& run,
                    const vek::record::CertificateFacts* certificate, bool proven,
                    bool unsupported_only, std::vector<Problem>& problems) {
    const auto add = [&](Level level, std::string text) {
        problems.push_back({level, std::move(text)});
    };
    const auto add_from_run = [&](Level level, std::string text) {
        problems.push_back({level, std::move(text), true});
    };
    if (run.controller_may_hold == vek::record::ControllerMayHold::kNew) {
        add_from_run(Level::kCritical,
                     "the controller may hold the new certificate; run -install again (" +
                         LastRunWords(run) + ")");
        return;
    }
    if (run.controller_may_hold == vek::record::ControllerMayHold::kProbe) {
        add_from_run(Level::kCritical,
                     "the controller may hold no valid certificate; run -install again (" +
                         LastRunWords(run) + ")");
        return;
    }
    if (proven) {
        // Proven, before the last run: only that run's own failure is left to say.
    } else if (run.confirmed) {
        if (certificate && certificate->sha256 != run.confirmed->sha256)
            add(Level::kCritical,
                "the bundle's certificate is not the one the controller confirmed on " +
                    run.confirmed->time);
    } else if (run.outcome == RunOutcome::kFailed) {
        add_from_run(
            Level::kCritical,
            "no certificate was ever confirmed by the controller and the " + LastRunWords(run));
    } else if (!unsupported_only && certificate) {
        add(Level::kCritical, "no certificate was ever confirmed by the controller");
    }
    if (run.outcome == RunOutcome::kUnsupported) {
        add(Level::kWarning, "the controller does not support certificate provisioning (last run " +
                                 run.finished + ")");
    } else if (run.outcome == RunOutcome::kFailed && (run.confirmed || proven)) {
        add_from_run(Level::kWarning, LastRunWords(run));
    }
}

// The level and the status line's words of the sorted problems; the failure
// class when a problem at that level is the failed run's; a run in progress
// first, holding the level at WARNING at most.
// `accepted`: an accepted proof of this bundle is kept.
void Summarize(const StatusFacts& facts, const vek::record::RunRecord* run,
               const std::string& expiry, bool accepted, Verdict* verdict) {
    if (facts.in_progress)
        verdict->summary = "run in progress (PID " + std::to_string(facts.in_progress->pid) + ")";
    const auto append = [verdict](const std::string& words) {
        if (!verdict->summary.empty()) verdict->summary += "; ";
        verdict->summary += words;
    };
    if (verdict->problems.empty()) {
        verdict->level = Level::kOk;
        append(accepted ? "credential in place, accepted by the controller, expires " + expiry
                        : "credential in place, expires " + expiry);
        return;
    }
    verdict->level = verdict->problems.front().level;
    for (const Problem& problem : verdict->problems) {
        append(problem.text);
        if (problem.level == verdict->level && problem.from_failed_run && run)
            verdict->failure_class = run->failure_class;
    }
    if (facts.in_progress && Severity(verdict->level) > Severity(Level::kWarning))
        verdict->level = Level::kWarning;
}

}  // namespace

const char* LevelName(Level level) {
    switch (level) {
        case Level::kOk:
            return "OK";
        case Level::kWarning:
            return "WARNING";
        case Level::kCritical:
            return "CRITICAL";
        case Level::kUnknown:
            return "UNKNOWN";
    }
    return "UNKNOWN";
}

Verdict Judge(const StatusFacts& facts, int64_t now_seconds, int warn_days) {
    Verdict verdict;
    std::vector<Problem>& problems = verdict.problems;
    const auto add = [&](Level level, std::string text) {
        problems.push_back({level, std::move(text)});
    };

    const vek::record::RunRecord* run = facts.record.record ? &*facts.record.record : nullptr;
    const ProofFinding proof = FindingOf(facts);
    if (proof.proof) {
        verdict.proof_current = proof.current;
        verdict.proof_accepted = proof.accepted;
        if (const auto time = vek::record::ParseRfc3339Utc(proof.proof->time))
            verdict.proof_age_seconds = now_seconds - *time;
    }
    const bool nothing_provisioned =
        facts.record.state == RecordState::kMissing && facts.bundle.state == BundleState::kMissing;
    if (nothing_provisioned) {
        // One fact, said once, with what to do about it.
        add(Level::kCritical,
            "nothing was ever provisioned on this host (no run record, no bundle): run "
            "'vekcertprov -install'");
    } else if (!run && !proof.accepted) {
        // An accepted proof of this bundle is the controller's own word: it
        // stands in for a lost record's confirmation.
        add(Level::kUnknown, facts.record.reason);
    }
    AddProofProblems(facts, proof, problems);
    // The proof decides over a run that ended before it.
    const bool proof_settles_run =
        run && proof.accepted && NotBefore(proof.proof->time, run->finished);
    // A controller that never took a certificate and refuses provisioning
    // has nothing for the bundle to match: that alone is the finding.
    const bool unsupported_only =
        run && run->outcome == RunOutcome::kUnsupported && !run->confirmed;

    const vek::record::CertificateFacts* certificate =
        facts.bundle.certificate ? &*facts.bundle.certificate : nullptr;
    switch (facts.bundle.state) {
        case BundleState::kOpened:
            break;
        case BundleState::kMissing:
            if (!unsupported_only && !nothing_provisioned)
                add(Level::kCritical, facts.bundle.reason);
            break;
        case BundleState::kNotOpened:
        case BundleState::kUnreadable:
            if (!unsupported_only) add(Level::kCritical, facts.bundle.reason);
            break;
        case BundleState::kNoPermission:
            add(Level::kUnknown, facts.bundle.reason);
            break;
    }

    std::string expiry;
    if (certificate) {
        const std::optional<int64_t> not_after =
            vek::record::ParseRfc3339Utc(certificate->not_after);
        if (not_after) {
            const int64_t left = *not_after - now_seconds;
            verdict.days_left = FloorDays(left);
            expiry = DateOf(certificate->not_after);
            if (left <= 0) {
                add(Level::kCritical, "certificate expired on " + expiry);
            } else if (left < static_cast<int64_t>(warn_days) * kSecondsPerDay) {
                add(Level::kWarning, "certificate expires within " + std::to_string(warn_days) +
                                         " days, on " + expiry);
            }
        }
    }

    if (run && !proof.refused && !proof_settles_run)
        AddRunProblems(*run, certificate, proof.accepted, unsupported_only, problems);

    if (!unsupported_only && !nothing_provisioned &&
        (!facts.ini.value || *facts.ini.value != vek::config::kTlsCapableValue)) {
        add(Level::kWarning,
            facts.ini.value ? "TLSCapable is \"" + *facts.ini.value + "\" in " + facts.ini.ini_path
                            : facts.ini.reason);
    }

    std::stable_sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
        return Severity(a.level) > Severity(b.level);
    });
    Summarize(facts, run, expiry, proof.accepted, &verdict);
    return verdict;
}

}  // namespace vek::status
