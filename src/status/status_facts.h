// What vekcertprov-status reads: the run record, the bundle at its path, the
// agent's INI flag and whether a run holds the run lock. Reading never
// writes, never takes the run lock and never talks to the controller.
#pragma once

#include <optional>
#include <string>

#include "config/tls_capability_reading.h"
#include "record/run_record.h"
#include "status/run_in_progress.h"

namespace vek::status {

struct StatusFacts {
    std::string record_path;
    vek::record::RecordRead record;
    std::string bundle_path;
    vek::record::BundleRead bundle;
    vek::config::TlsCapabilityReading ini;
    std::optional<RunInProgress> in_progress;  // a run holds the lock now
};

// The facts of this host, from the build's fixed paths.
StatusFacts GatherFacts();

}  // namespace vek::status
