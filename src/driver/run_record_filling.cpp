/*
 * Copies the summary of a run into its record, leaving out the details that do not apply to how it
 * ended. The finishing time and the duration are taken during the call, so call it at the end of
 * the run, once the outcome is settled.
 */
#include "driver/run_record_filling.h"

#include <ctime>

namespace vek::driver {

vek::record::RunRecord FillRunRecord(const RunSummary& summary, int exit_status) {
    vek::record::RunRecord record;
    record.mode = summary.mode;
    record.started = vek::record::Rfc3339Utc(summary.started_unix);
    record.finished = vek::record::Rfc3339Utc(static_cast<int64_t>(std::time(nullptr)));
    // Measured on the steady clock: if the system clock is set back an hour during a 3 s run,
    // `finished` lies before `started`, but this still says about 3000.
    record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - summary.began)
                             .count();
    record.outcome = summary.outcome;
    record.exit_status = exit_status;
    // The summary's defaults name a stage and a class even for a run that succeeded, so they are
    // copied for a failure only.
    if (summary.outcome == RunOutcome::kFailed) {
        record.failed_stage = summary.failed_stage;
        record.failure_class = summary.failure_class;
        record.reason = summary.reason;
    }
    record.bundle = summary.bundle;
    record.ini_flag = summary.ini_flag;
    if (!summary.ini_reason.empty()) record.ini_reason = summary.ini_reason;
    record.completion_code = summary.completion_code;
    record.offset = summary.offset;
    record.controller_may_hold = summary.controller_may_hold;
    // The certificate is borrowed from the run and must still be alive here, as its digest is
    // computed now.
    if (summary.confirmed_certificate != nullptr) {
        record.confirmed = vek::record::ConfirmedCertificate{
            vek::record::CertificateSha256(summary.confirmed_certificate),
            vek::record::Rfc3339Utc(summary.confirmed_unix)};
    }
    vek::record::RunConfinement confinement;
    // 0 stands for writes not restricted; the field then keeps its default.
    if (summary.confinement.AppliedLandlockAbi() > 0)
        confinement.landlock_abi = summary.confinement.AppliedLandlockAbi();
    confinement.system_call_filter = summary.confinement.filter.applied;
    confinement.turned_off = summary.confinement.turned_off;
    record.confinement = confinement;
    return record;
}

}  // namespace vek::driver
