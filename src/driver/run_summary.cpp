/*
 * Gives the fixed words for the outcome, the failure class, the bundle and the INI flag of a run.
 * The switches have no default case, so that a compiler warning can point out an enumerator added
 * later without a word. The return after each switch serves values outside the enum and gives the
 * word of that field's default in RunSummary. The words are string literals, so callers may keep
 * the pointers and must not free them.
 */
#include "driver/run_summary.h"

namespace vek::driver {

const char* OutcomeWord(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::kSuccess:
            return "success";
        case RunOutcome::kUnsupported:
            return "unsupported";
        case RunOutcome::kFailed:
            return "failed";
    }
    // An unknown outcome is reported as a failure, not as a success.
    return "failed";
}

const char* ClassWord(FailureClass failure_class) {
    switch (failure_class) {
        case FailureClass::kRetryLater:
            return "retry-later";
        case FailureClass::kFixSettings:
            return "fix-settings";
        case FailureClass::kFixHost:
            return "fix-host";
        case FailureClass::kControllerRefused:
            return "controller-refused";
    }
    return "fix-host";
}

const char* BundleWord(BundleLeft bundle) {
    switch (bundle) {
        case BundleLeft::kNew:
            return "new";
        case BundleLeft::kPreviousRestored:
            return "previous restored";
        case BundleLeft::kRemoved:
            return "removed";
        case BundleLeft::kNone:
            return "none";
        case BundleLeft::kUnchanged:
            return "unchanged";
    }
    return "unchanged";
}

const char* IniFlagWord(IniFlag flag) {
    switch (flag) {
        case IniFlag::kSet:
            return "set";
        case IniFlag::kNotSet:
            return "not set";
        case IniFlag::kNotWritten:
            return "not written";
    }
    return "not written";
}

}  // namespace vek::driver
