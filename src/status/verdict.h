// The verdict of vekcertprov-status on the facts of a host: the
// monitoring-plugins states, each with the reasons that led to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "status/status_facts.h"

namespace vek::status {

// The values are the exit statuses of the monitoring-plugins convention.
enum class Level : int {
    kOk = 0,
    kWarning = 1,
    kCritical = 2,
    kUnknown = 3,
};

const char* LevelName(Level level);  // "OK", "WARNING", "CRITICAL", "UNKNOWN"

struct Problem {
    Level level;
    std::string text;
    bool from_failed_run = false;  // the last run's failure is the finding
};

struct Verdict {
    Level level = Level::kOk;
    // The status line's words after "VEKCERTPROV <LEVEL> - ".
    std::string summary;
    // Each reason that lowered the verdict, worst first: CRITICAL, then
    // UNKNOWN (the credential cannot be judged), then WARNING.
    std::vector<Problem> problems;
    std::optional<int64_t> days_left;  // of the bundle's certificate, rounded down
    // Of the proof read, when there is one: its age, and whether it is of the
    // bundle now at the path ("current") and accepted.
    std::optional<int64_t> proof_age_seconds;
    bool proof_current = false;
    bool proof_accepted = false;
    // The last run's failure class, when the verdict comes from that failure
    // ("retry-later", "fix-settings", ...): what the administrator does next.
    std::optional<vek::record::FailureClass> failure_class;
};

constexpr int kDefaultWarnDays = 30;

// While a run holds the lock the credential is being replaced: the summary
// starts with "run in progress (PID n)" and the level is at most WARNING, so
// that the files a run is changing do not page anyone.
Verdict Judge(const StatusFacts& facts, int64_t now_seconds, int warn_days);

}  // namespace vek::status
