/*
 * Turns the paths a run writes into a list of places and confines the process to it. ConfineRun
 * collects the paths, and RunWritePlaces makes the list that goes to Confine. The report is logged
 * and handed back to the caller.
 */
#include "driver/run_confinement.h"

#include <cstdint>

#include "certificate/material_settings.h"
#include "config/agent_ini_path.h"
#include "platform/inband_device_nodes.h"
#include "record/run_record.h"

namespace vek::driver {

vek::platform::WritePlaces RunWritePlaces(const RunWrites& writes) {
    vek::platform::WritePlaces places;
    places.AddDirectoryOf(writes.bundle_path);
    places.AddDirectoryOf(writes.lock_path);
    places.AddDirectoryOf(writes.export_path);
    places.AddDirectory(writes.state_directory);
    // The support library replaces the INI file through a temporary file
    // beside it.
    if (writes.ini_path) places.AddDirectoryOf(*writes.ini_path);
    // Each node is added as a single file, so that the directory holding it does not become
    // writable with it.
    for (const std::string& node : vek::platform::InbandDeviceNodes()) places.AddFile(node);
    return places;
}

vek::platform::ConfinementReport ConfineRun(const std::string& bundle_path,
                                            const std::string& lock_path) {
    RunWrites writes;
    writes.bundle_path = bundle_path;
    writes.lock_path = lock_path;
    writes.export_path = vek::certificate::ExportPath();
    writes.state_directory = vek::record::StateDirectory();
    std::string ini_path;
    int32_t lookup_status = 0;
    // Unless the lookup ends in kFound, `ini_path` stays unset and RunWritePlaces adds no
    // directory for it.
    if (vek::config::AgentIniPath(&ini_path, &lookup_status) == vek::config::AgentIniLookup::kFound)
        writes.ini_path = ini_path;
    // With confinement turned off no rule is made, so the directory need not exist yet.
    if (!vek::platform::ConfinementTurnedOff())
        vek::record::MakeStateDirectory(writes.state_directory);  // the record says a failure
    vek::platform::ConfinementReport report = vek::platform::Confine(RunWritePlaces(writes));
    vek::platform::LogConfinement(report, true);
    return report;
}

}  // namespace vek::driver
