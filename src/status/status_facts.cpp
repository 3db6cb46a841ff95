#include "status/status_facts.h"

#include <unistd.h>

#include "certificate/material_settings.h"
#include "platform/run_lock_file.h"

namespace vek::status {

StatusFacts GatherOwnFileFacts() {
    StatusFacts facts;
    // First, so that a run which ends while the files are read shows as in
    // progress rather than its half-changed files as its outcome.
    facts.in_progress =
        RunHoldingLock(vek::platform::RunLockPathOf(vek::certificate::BundlePath()));
    // --verify itself holds the lock for a moment when it settles an
    // unconfirmed bundle: that is no run.
    if (facts.in_progress && facts.in_progress->pid == getpid()) facts.in_progress.reset();
    facts.record_path = vek::record::RecordPath();
    facts.record = vek::record::ReadRecord(facts.record_path);
    facts.proof_path = vek::record::ProofPath();
    facts.proof = vek::record::ReadProof(facts.proof_path);
    facts.bundle_path = vek::certificate::BundlePath();
    return facts;
}

StatusFacts GatherFacts() {
    StatusFacts facts = GatherOwnFileFacts();
    facts.bundle = vek::record::ReadBundle(facts.bundle_path, vek::certificate::BundlePassword());
    facts.ini = vek::config::ReadTlsCapability();
    return facts;
}

}  // namespace vek::status
