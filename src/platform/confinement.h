// A program confining itself once it knows what it writes: no new
// privileges, writes only at its places (Landlock, where the kernel has it),
// and the system call filter. The setting VEKCERTPROV_UNCONFINED (anything
// but empty or "0") turns all of it off, for an agent that needs the program
// to write elsewhere; that is said in the system log at notice.
#pragma once

#include <string>

#include "platform/landlock_writes.h"
#include "platform/system_call_filter.h"
#include "platform/write_places.h"

namespace vek::platform {

constexpr const char* kUnconfinedVariable = "VEKCERTPROV_UNCONFINED";

struct ConfinementReport {
    bool turned_off = false;  // by VEKCERTPROV_UNCONFINED
    bool no_new_privileges = false;
    LandlockResult landlock;
    FilterResult filter;

    // The Landlock ABI in force, 0 when writes are not restricted.
    int AppliedLandlockAbi() const {
        return landlock.state == LandlockState::kApplied ? landlock.abi : 0;
    }
    // Whatever was asked for and could be had was applied.
    bool Complete() const;
};

// True when the setting turns confinement off.
bool ConfinementTurnedOff();

// Confines the calling process (call it while it has one thread), unless
// the setting turns it off.
ConfinementReport Confine(const WritePlaces& places);

// What was applied, in one line of the system log: at notice when the
// setting turned it off, at warning when a step failed (the program goes on
// without it), else at debug, when `debug_line` asks for it.
void LogConfinement(const ConfinementReport& report, bool debug_line);

// The line's words: "Landlock ABI 7, writes only at <places>; system call
// filter on", or what was missing and why.
std::string DescribeConfinement(const ConfinementReport& report);

}  // namespace vek::platform
