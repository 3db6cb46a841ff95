#include "status/verdict.h"

#include <algorithm>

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

int64_t FloorDays(int64_t seconds) {
    return seconds >= 0 ? seconds / kSecondsPerDay
                        : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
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
    if (!run) add(Level::kUnknown, facts.record.reason);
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

    if (run) {
        if (run->confirmed) {
            if (certificate && certificate->sha256 != run->confirmed->sha256)
                add(Level::kCritical,
                    "the bundle's certificate is not the one the controller confirmed on " +
                        run->confirmed->time);
        } else if (run->outcome == RunOutcome::kFailed) {
            add(Level::kCritical, "no certificate was ever confirmed by the controller and the " +
                                      LastRunWords(*run));
        } else if (!unsupported_only && certificate) {
            add(Level::kCritical, "no certificate was ever confirmed by the controller");
        }
        if (run->outcome == RunOutcome::kUnsupported) {
            add(Level::kWarning,
                "the controller does not support certificate provisioning "
                "(last run " +
                    run->finished + ")");
        } else if (run->outcome == RunOutcome::kFailed && run->confirmed) {
            add(Level::kWarning, LastRunWords(*run));
        }
    }

    if (!unsupported_only && (!facts.ini.value || *facts.ini.value != "TRUE")) {
        add(Level::kWarning,
            facts.ini.value ? "TLSCapable is \"" + *facts.ini.value + "\" in " + facts.ini.ini_path
                            : facts.ini.reason);
    }

    std::stable_sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
        return Severity(a.level) > Severity(b.level);
    });
    if (problems.empty()) {
        verdict.level = Level::kOk;
        verdict.summary = "credential in place, expires " + expiry;
        return verdict;
    }
    verdict.level = problems.front().level;
    for (const Problem& problem : problems) {
        if (!verdict.summary.empty()) verdict.summary += "; ";
        verdict.summary += problem.text;
    }
    return verdict;
}

}  // namespace vek::status
