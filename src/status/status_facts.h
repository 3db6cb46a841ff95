// What vekcertprov-status reads: the run record, the kept proof, the bundle
// at its path, the agent's INI flag and whether a run holds the run lock.
// Reading never writes, never takes the run lock and never talks to the
// controller; only --verify does, and its proof then joins the facts.
#pragma once

#include <optional>
#include <string>

#include "config/tls_capability_reading.h"
#include "record/proof_record.h"
#include "record/run_record.h"
#include "status/run_in_progress.h"

namespace vek::status {

// What this invocation's --verify found, beyond the proof itself.
struct LiveVerification {
    std::string endpoint_source;  // where the endpoint came from
    std::string reason;           // without a proof: why there is none
    std::string not_kept;         // why the proof did not replace the kept one; empty when it did
    std::string settled;          // what became of an unconfirmed bundle; empty: there was none
};

struct StatusFacts {
    std::string record_path;
    vek::record::RecordRead record;
    std::string proof_path;
    vek::record::ProofRead proof;  // the kept one, or this invocation's
    std::string bundle_path;
    vek::record::BundleRead bundle;
    vek::config::TlsCapabilityReading ini;
    std::optional<RunInProgress> in_progress;  // a run holds the lock now
    std::optional<LiveVerification> live;      // with --verify only
};

// The facts of this host, from the build's fixed paths; the bundle is left
// unread (for --verify, which opens it itself) without `read_bundle`.
StatusFacts GatherFacts(bool read_bundle = true);

}  // namespace vek::status
