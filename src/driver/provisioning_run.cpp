#include "driver/provisioning_run.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "certificate/bundle_store.h"
#include "certificate/certificate_text.h"
#include "certificate/crypto_registration.h"
#include "certificate/key_and_certificate.h"
#include "certificate/material_settings.h"
#include "certificate/openssl_ptr.h"
#include "certificate/previous_bundle.h"
#include "certificate/unconfirmed_bundle.h"
#include "config/agent_ini_path.h"
#include "config/tls_capability.h"
#include "config/tls_capability_flag.h"
#include "driver/run_confinement.h"
#include "driver/run_lock.h"
#include "driver/run_record_filling.h"
#include "driver/run_signals.h"
#include "driver/run_summary.h"
#include "platform/host_support_library.h"
#include "platform/ini_writer_temporaries.h"
#include "platform/system_log.h"
#include "platform/text_format.h"
#include "record/run_record.h"
#include "transfer/client_cert_upload.h"

#ifndef VEK_RUN_LOCK_WAIT_SECONDS
#error "VEK_RUN_LOCK_WAIT_SECONDS must be defined by the build"
#endif

namespace vek::driver {
namespace {

using vek::config::kTlsCapableValue;
using vek::platform::FormatText;
using vek::record::WordOf;

using vek::certificate::KilledRunSettled;
using vek::certificate::RollBack;
using vek::platform::ErrnoText;
using vek::platform::LogEvent;
using vek::transfer::UploadOutcome;
using vek::transfer::UploadReport;

constexpr int kSuccess = 0;
constexpr int kFailure = -1;  // exit status 255

// A second run waits this long for the first; a run against a dead
// controller ends well within it.
constexpr std::chrono::seconds kRunLockWait{VEK_RUN_LOCK_WAIT_SECONDS};

// The probe: a tiny upload that a controller without certificate
// provisioning refuses as unsupported.
constexpr uint8_t kProbeText[] = {'t', 'e', 's', 't'};

long MillisecondsSince(std::chrono::steady_clock::time_point began) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - began)
                                 .count());
}

// Logs the time a stage took when it goes out of scope (debug only).
class StageTimer {
  public:
    explicit StageTimer(const char* stage)
        : stage_(stage), began_(std::chrono::steady_clock::now()) {}
    ~StageTimer() { vek::platform::LogStageTiming(stage_, MillisecondsSince(began_)); }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

  private:
    const char* stage_;
    std::chrono::steady_clock::time_point began_;
};

bool StopRequested() {
    return ReceivedTerminationSignal() != 0;
}

class ProvisioningRun {
  public:
    explicit ProvisioningRun(RunMode mode)
        : bundle_path_(vek::certificate::BundlePath()), previous_(bundle_path_) {
        summary_.mode = mode;
        summary_.started_unix = static_cast<int64_t>(std::time(nullptr));
        summary_.began = std::chrono::steady_clock::now();
    }

    int Run() {
        if (!TakeLock()) return CloseWithoutRecord();
        // Before anything reads what an earlier run or the controller left.
        summary_.confinement = ConfineRun(bundle_path_, lock_.path());
        if (SettleEarlierRun() && Prepare() && Provision()) {
            summary_.outcome = RunOutcome::kSuccess;
            summary_.bundle = BundleLeft::kNew;
        }
        return Close();
    }

  private:
    // --- the stages; each returns true to go on, or fills the summary and returns false.

    bool TakeLock() {
        StageTimer timer("lock");
        const auto began = std::chrono::steady_clock::now();
        bool waited = false;
        const LockResult result = lock_.Acquire(
            bundle_path_, kRunLockWait, [] { return StopRequested(); },
            [&] {
                waited = true;
                const pid_t holder = lock_.Holder();
                if (holder > 0) {
                    LogEvent(LOG_NOTICE, "waiting up to %ld s for the run lock %s, held by PID %ld",
                             static_cast<long>(kRunLockWait.count()), lock_.path().c_str(),
                             static_cast<long>(holder));
                } else {
                    LogEvent(LOG_NOTICE,
                             "waiting up to %ld s for the run lock %s, held by another process",
                             static_cast<long>(kRunLockWait.count()), lock_.path().c_str());
                }
            });
        const int error = errno;
        switch (result) {
            case LockResult::kHeld:
                holds_lock_ = true;
                if (waited)
                    LogEvent(LOG_NOTICE, "run lock %s taken after %ld ms", lock_.path().c_str(),
                             MillisecondsSince(began));
                return true;
            case LockResult::kNoDirectory:
                return true;  // the bundle writer reports it
            case LockResult::kTimedOut:
                FailUntouched(FailedStage::kLock, FailureClass::kRetryLater,
                              FormatText("another run held %s for %ld s", lock_.path().c_str(),
                                         static_cast<long>(kRunLockWait.count())));
                return false;
            case LockResult::kStopped:
                FailUntouched(FailedStage::kSignal, FailureClass::kRetryLater,
                              std::string(SignalName(ReceivedTerminationSignal())) +
                                  " received while waiting for the lock");
                return false;
            case LockResult::kFailed:
                FailUntouched(FailedStage::kLock, FailureClass::kFixHost,
                              "cannot lock " + lock_.path() + ": " + ErrnoText(error).c_str());
                return false;
        }
        return false;
    }

    // What a killed run left, settled under the lock before anything else:
    // the state it kept in the bundle's directory, and the INI writer's
    // temporary files.
    bool SettleEarlierRun() {
        if (holds_lock_) {
            // Without the crypto library the answer is unknown, and the kept
            // state wins.
            const KilledRunSettled settled =
                vek::certificate::SettleKilledRun(bundle_path_, [this]() -> std::optional<bool> {
                    if (!vek::certificate::StartCryptoLibrary()) return std::nullopt;
                    return vek::record::BundleIsConfirmed(bundle_path_);
                });
            switch (settled) {
                case KilledRunSettled::kNothingKept:
                    break;
                case KilledRunSettled::kPreviousPutBack:
                    LogEvent(LOG_NOTICE, "previous bundle of a killed run restored: %s",
                             bundle_path_.c_str());
                    break;
                case KilledRunSettled::kRunBundleRemoved:
                    LogEvent(LOG_NOTICE,
                             "bundle of a killed run removed (there was none before it): %s",
                             bundle_path_.c_str());
                    break;
                case KilledRunSettled::kRunBundleKept:
                    LogEvent(LOG_NOTICE,
                             "kept copy of a killed run removed: the controller confirmed the "
                             "bundle at %s",
                             bundle_path_.c_str());
                    break;
                case KilledRunSettled::kFailed:
                    FailUntouched(FailedStage::kBundleWrite, FailureClass::kFixHost,
                                  "cannot settle what a killed run left beside " + bundle_path_ +
                                      ": " + ErrnoText(errno).c_str());
                    return false;
            }
        }
        std::string ini_path;
        int32_t lookup_status = 0;
        if (holds_lock_ && vek::config::AgentIniPath(&ini_path, &lookup_status) ==
                               vek::config::AgentIniLookup::kFound) {
            const int removed = vek::platform::RemoveIniWriterTemporariesOf(ini_path);
            if (removed > 0)
                LogEvent(LOG_NOTICE, "%d temporary INI file(s) of an earlier run removed beside %s",
                         removed, ini_path.c_str());
        }
        return true;
    }

    // The mode's first steps: the probe (-install) or the removal (-delete),
    // then the bundle path's state kept aside. The probe touches no file, so
    // a controller without provisioning leaves nothing to keep or drop.
    bool Prepare() {
        if (summary_.mode == RunMode::kDelete) {
            // Removed first, as asked; what is kept aside is then "none".
            if (DeleteVEKCertFile() == 0) bundle_removed_by_mode_ = true;
            if (holds_lock_) RemoveUnconfirmedBundle();  // no credential is wanted at all
            return KeepAside();
        }
        return Probe() && KeepAside();
    }

    bool KeepAside() {
        if (previous_.KeepAside()) return true;
        const int error = errno;
        FailUntouched(
            FailedStage::kBundleWrite, FailureClass::kFixHost,
            std::string("cannot keep the previous bundle aside: ") + ErrnoText(error).c_str());
        if (bundle_removed_by_mode_) summary_.bundle = BundleLeft::kRemoved;
        return false;
    }

    bool Probe() {
        UploadReport report;
        {
            StageTimer timer("probe");
            vek::transfer::UploadHooks hooks;
            hooks.stop_requested = [] { return StopRequested(); };
            hooks.log_outcome = false;  // the probe has a line of its own
            report = vek::transfer::UploadText(kProbeText, sizeof kProbeText, hooks);
        }
        controller_answered_ = controller_answered_ || report.controller_answered;
        switch (report.outcome) {
            case UploadOutcome::kStopped:
                return FailAtSignal("during the probe");
            case UploadOutcome::kUnsupported:
                LogEvent(LOG_NOTICE, "probe: %s", vek::transfer::DescribeUpload(report).c_str());
                summary_.outcome = RunOutcome::kUnsupported;
                summary_.bundle = BundleLeft::kUnchanged;
                summary_.completion_code = report.completion_code;
                summary_.offset = report.offset;
                return false;
            case UploadOutcome::kComplete:
                // The previous bundle stays aside all the same: the controller
                // has not confirmed a certificate of this run yet. A
                // controller that stores any complete upload now holds the
                // probe text, so a failure from here on is said so.
                probe_answered_ok_ = true;
                LogEvent(LOG_INFO,
                         "probe: accepted; the controller supports certificate "
                         "provisioning");
                break;
            default:
                // The usual answer of a controller that checks what it gets.
                LogEvent(LOG_INFO, "probe: %s; not the unsupported answer, provisioning",
                         vek::transfer::DescribeUpload(report).c_str());
                break;
        }
        return StopRequested() ? FailAtSignal("after the probe") : true;
    }

    bool Provision() {
        {
            StageTimer timer("key generation and bundle write");
            if (StopRequested()) return FailAtSignal("before the bundle write");
            // The crypto library's first use in a run that settled nothing.
            if (!vek::certificate::StartCryptoLibrary())
                return Fail(FailedStage::kBundleWrite, FailureClass::kFixHost,
                            "the crypto library (OpenSSL) did not start; no new bundle was "
                            "written");
            if (InstallerBlock() != 0)
                return Fail(FailedStage::kBundleWrite, FailureClass::kFixHost,
                            "no new bundle was written");
        }
        {
            StageTimer timer("bundle read-back");
            if (StopRequested()) return FailAtSignal("before the bundle read-back");
            EVP_PKEY* private_key = nullptr;
            X509* certificate = nullptr;
            if (ExtractCertificateAndKey(&private_key, &certificate) != 0)
                return Fail(FailedStage::kBundleReadBack, FailureClass::kFixHost,
                            "the new bundle could not be read back");
            private_key_.reset(private_key);
            certificate_.reset(certificate);
            // The file the certificate came from, for the run record: it
            // describes the bundle by it without opening it again.
            if (const auto file = vek::record::BundleFileAt(bundle_path_))
                run_bundle_ = vek::record::RunBundle{certificate_.get(), *file};
        }
        vek::platform::HostBlockPtr<uint8_t> certificate_text;
        uint32_t text_length = 0;
        {
            StageTimer timer("certificate text");
            if (StopRequested()) return FailAtSignal("before the certificate text");
            uint8_t* text = nullptr;
            // ConvertCertificateToBuffer hands out no block when it fails.
            if (ConvertCertificateToBuffer(certificate_.get(), &text, &text_length) != 0)
                return Fail(FailedStage::kCertificateText, FailureClass::kFixHost,
                            "the certificate could not be turned into text");
            certificate_text.reset(text);
        }
        UploadReport report;
        {
            StageTimer timer("upload");
            if (StopRequested()) return FailAtSignal("before the upload");
            vek::transfer::UploadHooks hooks;
            hooks.stop_requested = [] { return StopRequested(); };
            hooks.all_chunks_confirmed = [this] { OnAllChunksConfirmed(); };
            hooks.log_outcome = false;  // said here, once
            report = vek::transfer::UploadText(certificate_text.get(), text_length, hooks);
        }
        controller_answered_ = controller_answered_ || report.controller_answered;
        if (!Uploaded(report)) return false;

        // The controller holds the certificate: a signal now no longer undoes
        // the run, and a failed INI write does not either.
        StageTimer timer("INI flag");
        const vek::config::TlsFlagWrite flag = vek::config::WriteTlsCapableFlag(kTlsCapableValue);
        if (flag.status == 0) {
            LogEvent(LOG_INFO, "TLSCapable set to %s in %s", kTlsCapableValue, flag.path.c_str());
            summary_.ini_flag = IniFlag::kSet;
        } else {
            summary_.ini_flag = IniFlag::kNotSet;
            summary_.ini_reason = flag.reason;
        }
        return true;
    }

    // Right after the controller's last 0x00: nothing may undo the run now,
    // so the kept state goes first, before any other step.
    void OnAllChunksConfirmed() {
        const bool dropped = previous_.DropKeptState();
        const int error = errno;
        summary_.confirmed_certificate = certificate_.get();
        summary_.confirmed_unix = static_cast<int64_t>(std::time(nullptr));
        if (!dropped)
            LogEvent(LOG_WARNING,
                     "kept copy beside %s not removed: %s; the next run settles it by the run "
                     "record",
                     bundle_path_.c_str(), ErrnoText(error).c_str());
        // A bundle an earlier run left unconfirmed is settled now.
        RemoveUnconfirmedBundle();
    }

    void RemoveUnconfirmedBundle() {
        if (!vek::certificate::RemoveUnconfirmed(bundle_path_))
            LogEvent(LOG_WARNING, "%s not removed: %s",
                     vek::certificate::UnconfirmedBundlePath(bundle_path_).c_str(),
                     ErrnoText(errno).c_str());
    }

    bool Uploaded(const UploadReport& report) {
        const std::string words = vek::transfer::DescribeUpload(report);
        if (vek::transfer::EndedByCompletionCode(report)) {
            summary_.completion_code = report.completion_code;
            summary_.offset = report.offset;
        }
        switch (report.outcome) {
            case UploadOutcome::kComplete:
                LogEvent(LOG_INFO, "upload finished: %s", words.c_str());
                return true;
            case UploadOutcome::kCompleteLate:
                // The controller holds the new certificate, and only the new
                // bundle's key matches it: the bundle stays.
                summary_.outcome = RunOutcome::kFailed;
                summary_.failed_stage = FailedStage::kUpload;
                summary_.failure_class = FailureClass::kRetryLater;
                summary_.reason = words;
                summary_.bundle = BundleLeft::kNew;
                return false;
            case UploadOutcome::kStopped:
                return FailAtSignal("during the upload at offset " + std::to_string(report.offset));
            case UploadOutcome::kTimeLimitPassed:
            case UploadOutcome::kBusy:
                return Fail(FailedStage::kUpload, FailureClass::kRetryLater, words);
            case UploadOutcome::kLibraryFailure:
                // The last chunk went out and its answer never came (a time-out
                // or a library failure): the controller may have stored it.
                if (report.chunk_count > 0 && report.confirmed_chunks + 1 == report.chunk_count) {
                    summary_.controller_may_hold = ControllerMayHold::kNew;
                    KeepUnconfirmedBundle();
                }
                // A controller that answered earlier in the run was reachable
                // with these settings, and one that let the library time out
                // is silent, hung or down (an opened session, too, proves the
                // settings): both are worth another run. Only a failure before
                // anything answered points at the settings.
                return Fail(FailedStage::kUpload,
                            controller_answered_ || report.library_timed_out
                                ? FailureClass::kRetryLater
                                : FailureClass::kFixSettings,
                            words);
            case UploadOutcome::kRefused:
                return Fail(FailedStage::kUpload,
                            vek::transfer::RefusedForNow(report) ? FailureClass::kRetryLater
                                                                 : FailureClass::kControllerRefused,
                            words);
            case UploadOutcome::kUnsupported:
                return Fail(FailedStage::kUpload, FailureClass::kControllerRefused, words);
            case UploadOutcome::kNothingToSend:
            case UploadOutcome::kTextTooLong:
                return Fail(FailedStage::kCertificateText, FailureClass::kFixHost, words);
        }
        return Fail(FailedStage::kUpload, FailureClass::kFixHost, words);
    }

    // The run's bundle, about to give way to the previous one, is kept
    // aside: the controller may hold its certificate, and a later
    // `vekcertprov-status --verify` keeps whichever of the two it accepts.
    // Without a previous bundle the run's own stays nowhere: there is none
    // to tell it from, and the next run provisions afresh.
    void KeepUnconfirmedBundle() {
        if (!previous_.KeepsPreviousBundle()) return;
        const std::string aside = vek::certificate::UnconfirmedBundlePath(bundle_path_);
        if (vek::certificate::KeepUnconfirmed(bundle_path_)) {
            LogEvent(LOG_NOTICE,
                     "the run's bundle is kept as %s until the controller's word on it is "
                     "known (vekcertprov-status --verify)",
                     aside.c_str());
        } else {
            LogEvent(LOG_WARNING, "the run's bundle could not be kept as %s: %s", aside.c_str(),
                     ErrnoText(errno).c_str());
        }
    }

    // --- failures

    bool FailAtSignal(const std::string& when) {
        return Fail(FailedStage::kSignal, FailureClass::kRetryLater,
                    std::string(SignalName(ReceivedTerminationSignal())) + " received " + when);
    }

    // A failure before anything at the bundle path changed.
    void FailUntouched(FailedStage stage, FailureClass failure_class, const std::string& reason) {
        summary_.outcome = RunOutcome::kFailed;
        summary_.failed_stage = stage;
        summary_.failure_class = failure_class;
        summary_.reason = reason;
        summary_.bundle = BundleLeft::kUnchanged;
    }

    // The clean-up after a failed stage: the bundle path back to what it held
    // before the run (in -delete mode: none).
    bool Fail(FailedStage stage, FailureClass failure_class, const std::string& reason) {
        FailUntouched(stage, failure_class, reason);
        const RollBack rolled_back = previous_.RollBackRun();
        const int error = errno;
        switch (rolled_back) {
            case RollBack::kPreviousRestored:
                summary_.bundle = BundleLeft::kPreviousRestored;
                break;
            case RollBack::kPreviousKept:
            case RollBack::kUnchanged:
                summary_.bundle = BundleLeft::kUnchanged;
                break;
            case RollBack::kNone:
                summary_.bundle =
                    bundle_removed_by_mode_ ? BundleLeft::kRemoved : BundleLeft::kNone;
                break;
            case RollBack::kFailed:
                summary_.bundle = BundleLeft::kNew;
                cleanup_failure_ =
                    "clean-up of " + bundle_path_ + " failed: " + ErrnoText(error).c_str();
                break;
        }
        return false;
    }

    // --- the end

    std::string ClosingLine(int* priority) const {
        switch (summary_.outcome) {
            case RunOutcome::kSuccess:
                if (summary_.ini_flag == IniFlag::kNotSet) {
                    *priority = LOG_WARNING;
                    return "certificate provisioned; TLSCapable not set: " + summary_.ini_reason +
                           "; class " + WordOf(FailureClass::kFixHost);
                }
                *priority = LOG_INFO;
                return "run finished: success";
            case RunOutcome::kUnsupported:
                *priority = LOG_INFO;
                return "run finished: not supported by the controller, nothing changed";
            case RunOutcome::kFailed:
                break;
        }
        *priority = LOG_ERR;
        const std::string left =
            cleanup_failure_.empty()
                ? vek::record::WordIn(vek::record::kBundleLeftPhrases, summary_.bundle)
                : cleanup_failure_;
        std::string may_hold;
        if (summary_.controller_may_hold == ControllerMayHold::kNew)
            may_hold = "; the controller may hold the new certificate";
        if (summary_.controller_may_hold == ControllerMayHold::kProbe)
            may_hold = "; the controller may hold the probe text, no valid certificate";
        return std::string("run failed at ") + WordOf(summary_.failed_stage) + ": " +
               summary_.reason + "; " + left + may_hold + "; class " +
               WordOf(summary_.failure_class);
    }

    int ExitStatus() const { return summary_.outcome == RunOutcome::kFailed ? kFailure : kSuccess; }

    // The record first, so that the closing line is the run's last.
    int Close() {
        if (summary_.outcome == RunOutcome::kFailed && probe_answered_ok_ &&
            !summary_.controller_may_hold && summary_.confirmed_certificate == nullptr)
            summary_.controller_may_hold = ControllerMayHold::kProbe;
        const int status = ExitStatus();
        if (holds_lock_)
            vek::record::RecordRun(FillRunRecord(summary_, status & 0xFF), bundle_path_,
                                   run_bundle_);
        return CloseWithoutRecord();
    }

    int CloseWithoutRecord() const {
        int priority = LOG_ERR;
        const std::string line = ClosingLine(&priority);
        LogEvent(priority, "%s", line.c_str());
        return ExitStatus();
    }

    std::string bundle_path_;
    RunLock lock_;
    bool holds_lock_ = false;
    vek::certificate::PreviousBundle previous_;
    RunSummary summary_;
    bool bundle_removed_by_mode_ = false;  // -delete removed a bundle
    bool controller_answered_ = false;     // a command of this run was answered
    bool probe_answered_ok_ = false;       // the probe's one chunk was answered 0x00
    std::string cleanup_failure_;
    // The key and certificate read back from the bundle; released when the
    // run ends, just before the process does.
    vek::certificate::EvpPkeyPtr private_key_;
    vek::certificate::X509Ptr certificate_;
    std::optional<vek::record::RunBundle> run_bundle_;  // with certificate_
};

}  // namespace

int RunProvisioning(RunMode mode) {
    ProvisioningRun run(mode);
    return run.Run();
}

}  // namespace vek::driver
