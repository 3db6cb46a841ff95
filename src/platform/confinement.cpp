/*
 * Confines the process in three steps and gathers the result of each in one report: no new
 * privileges, the Landlock write rules, then the system call filter. A failed step does not keep
 * the next from being tried, and the caller gets the report either way. LogConfinement chooses the
 * log level from that report and takes its words from DescribeConfinement. The environment setting
 * is looked at first and skips all three steps.
 */
#include "platform/confinement.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/system_log.h"

namespace vek::platform {
namespace {

std::string PlaceList(const std::vector<WritablePlace>& places) {
    // An empty list under applied rules means that no place is writable, not that writes are
    // unrestricted.
    if (places.empty()) return "nowhere";
    std::string list;
    for (const WritablePlace& place : places) {
        if (!list.empty()) list += ", ";
        list += place.path;
    }
    return list;
}

const char* UnavailableWords(int error) {
    switch (error) {
        case EOPNOTSUPP:  // built, but not in the active security modules (lsm=)
            return "Landlock not enabled in this kernel";
        case EPERM:  // a service manager's system call filter refuses it
            return "Landlock refused to this process";
        default:  // ENOSYS: not built into the kernel
            return "no Landlock in this kernel";
    }
}

std::string LandlockWords(const LandlockResult& landlock) {
    switch (landlock.state) {
        case LandlockState::kApplied:
            return "Landlock ABI " + std::to_string(landlock.abi) + ", writes only at " +
                   PlaceList(landlock.ruled);
        case LandlockState::kUnavailable:
            return std::string(UnavailableWords(landlock.error)) + " (" +
                   ErrnoText(landlock.error).c_str() + "), writes not restricted";
        case LandlockState::kFailed:
            return "Landlock ABI " + std::to_string(landlock.abi) + " refused the rules (" +
                   ErrnoText(landlock.error).c_str() + "), writes not restricted";
    }
    return "writes not restricted";
}

}  // namespace

// A kernel without Landlock still counts as complete, since nothing more could be had there; rules
// that failed on a kernel with Landlock do not. The filter has no such exception: if it is not
// applied, the report is incomplete.
bool ConfinementReport::Complete() const {
    return turned_off ||
           (no_new_privileges && landlock.state != LandlockState::kFailed && filter.applied);
}

bool ConfinementTurnedOff() {
    const char* value = std::getenv(kUnconfinedVariable);
    // Only the exact text "0" counts as off besides unset and empty, so "00" or "false" also turns
    // confinement off.
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::string DescribeConfinement(const ConfinementReport& report) {
    if (report.turned_off)
        return std::string("turned off by ") + kUnconfinedVariable +
               ": writes not restricted, no system call filter";
    // A failed first step is put in front of the rest: "no-new-privileges not set; Landlock ABI 3,
    // writes only at /a, /b; system call filter on".
    std::string words;
    if (!report.no_new_privileges) words = "no-new-privileges not set; ";
    words += LandlockWords(report.landlock) + "; system call filter ";
    words += report.filter.applied ? "on" : "off (" + report.filter.failure + ")";
    return words;
}

ConfinementReport Confine(const WritePlaces& places) {
    ConfinementReport report;
    if (ConfinementTurnedOff()) {
        // `no_new_privileges` stays false on this path, which is why Complete() accepts
        // `turned_off` by itself.
        report.turned_off = true;
        return report;
    }
    // Nothing this process starts may gain privileges (set-id programs, file
    // capabilities); Landlock and seccomp need it of a process without
    // CAP_SYS_ADMIN.
    report.no_new_privileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    // Both steps run even if the prctl failed, because a process with CAP_SYS_ADMIN can do without
    // it; their own results tell whether they worked.
    report.landlock = RestrictWritesTo(places.List());
    report.filter = InstallSystemCallFilter();
    return report;
}

void LogConfinement(const ConfinementReport& report, bool debug_line) {
    // Tested first because Complete() is also true when confinement is turned off; in another
    // order the notice would be logged at debug or not at all.
    if (report.turned_off) {
        LogEvent(LOG_NOTICE, "confinement %s", DescribeConfinement(report).c_str());
    } else if (!report.Complete()) {
        LogEvent(LOG_WARNING, "confinement incomplete, going on: %s",
                 DescribeConfinement(report).c_str());
    } else if (debug_line) {
        LogEvent(LOG_DEBUG, "confinement: %s", DescribeConfinement(report).c_str());
    }
}

}  // namespace vek::platform
