// The run confining itself once it holds the run lock, before its first
// command to the controller: it may then write only the bundle's directory
// (the bundle, its kept copy, the lock), the text export's directory, the
// state directory, the agent's INI directory and the in-band device node.
#pragma once

#include <optional>
#include <string>

#include "platform/confinement.h"
#include "platform/write_places.h"

namespace vek::driver {

// What a run writes.
struct RunWrites {
    std::string bundle_path;
    std::string lock_path;  // empty when there is no lock
    std::string export_path;
    std::string state_directory;
    std::optional<std::string> ini_path;  // as the host support library names it
};

vek::platform::WritePlaces RunWritePlaces(const RunWrites& writes);

// Gathers this run's writes (the INI path from the host support library),
// makes the state directory when it is missing (a new directory could not
// be made once confined) and confines the process.
vek::platform::ConfinementReport ConfineRun(const std::string& bundle_path,
                                            const std::string& lock_path);

}  // namespace vek::driver
