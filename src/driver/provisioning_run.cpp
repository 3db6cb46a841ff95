#include "driver/provisioning_run.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "certificate/bundle_store.h"
#include "certificate/certificate_text.h"
#include "certificate/key_and_certificate.h"
#include "certificate/material_settings.h"
#include "certificate/openssl_ptr.h"
#include "certificate/previous_bundle.h"
#include "config/agent_ini_path.h"
#include "config/tls_capability_flag.h"
#include "driver/run_lock.h"
#include "driver/run_signals.h"
#include "platform/host_support_library.h"
#include "platform/ini_writer_temporaries.h"
#include "platform/system_log.h"
#include "transfer/client_cert_upload.h"
#include "transfer/transfer.h"

#ifndef VEK_RUN_LOCK_WAIT_SECONDS
#error "VEK_RUN_LOCK_WAIT_SECONDS must be defined by the build"
#endif

namespace vek::driver {
namespace {

using vek::certificate::BundleCleanUp;
using vek::platform::ErrnoText;
using vek::platform::LogEvent;
using vek::transfer::UploadReport;

constexpr int kSuccess = 0;
constexpr int kFailure = -1;  // exit status 255

constexpr const char* kTlsCapableValue = "TRUE";
// A second run waits this long for the first; a run against a dead
// controller ends well within it.
constexpr std::chrono::seconds kRunLockWait{VEK_RUN_LOCK_WAIT_SECONDS};

// The probe: a tiny upload that a controller without certificate
// provisioning refuses as unsupported.
constexpr uint8_t kProbeText[] = {'t', 'e', 's', 't'};

std::string Format(const char* format, unsigned first, unsigned second = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, first, second);
    return text;
}

// Logs the time a stage took when it goes out of scope (debug only).
class StageTimer {
  public:
    explicit StageTimer(const char* stage)
        : stage_(stage), began_(std::chrono::steady_clock::now()) {}
    ~StageTimer() {
        vek::platform::LogStageTiming(
            stage_, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - began_)
                                          .count()));
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

  private:
    const char* stage_;
    std::chrono::steady_clock::time_point began_;
};

std::string UploadFailureReason(const UploadReport& report) {
    if (report.time_limit_passed)
        return Format("60-second limit passed at chunk %u of %u", report.accepted_chunks,
                      report.chunk_count);
    if (!report.exchanged)
        return Format("the IPMI library did not complete the command at offset %u",
                      report.failed_offset);
    if (report.result == kUploadUnsupported)
        return Format("not supported by the controller (completion code 0x%02X)",
                      report.completion_code);
    return Format("refused at offset %u with completion code 0x%02X", report.failed_offset,
                  report.completion_code);
}

class ProvisioningRun {
  public:
    explicit ProvisioningRun(RunMode mode)
        : mode_(mode), bundle_path_(vek::certificate::BundlePath()), previous_(bundle_path_) {}

    int Run() {
        if (!TakeLock()) return kFailure;
        if (mode_ == RunMode::kInstall) {
            if (!previous_.Keep()) {
                const int error = errno;
                return Close(
                    std::string(
                        "run failed at bundle write: cannot keep the previous bundle aside: ") +
                    ErrnoText(error).c_str() + "; nothing touched");
            }
            switch (Probe()) {
                case ProbeOutcome::kUnsupported:
                    previous_.Discard();  // the bundle stays as it is: nothing to keep it for
                    return Close("run finished: not supported by the controller, nothing changed",
                                 kSuccess);
                case ProbeOutcome::kInterrupted:
                    return FailAtSignal();
                case ProbeOutcome::kProvision:
                    break;
            }
        } else {
            DeleteVEKCertFile();  // no bundle to delete is fine
        }
        return Provision();
    }

  private:
    enum class ProbeOutcome { kProvision, kUnsupported, kInterrupted };

    static bool StopRequested() { return ReceivedTerminationSignal() != 0; }

    bool TakeLock() {
        StageTimer timer("lock");
        const LockResult result =
            lock_.Acquire(bundle_path_, kRunLockWait, [] { return StopRequested(); });
        const int error = errno;
        switch (result) {
            case LockResult::kHeld:
                SettleLeftovers();
                return true;
            case LockResult::kNoDirectory:
                return true;  // the bundle writer reports it
            case LockResult::kTimedOut:
                Close("run failed at lock: another run held " + lock_.path() + " for " +
                      std::to_string(kRunLockWait.count()) + " s; nothing touched");
                return false;
            case LockResult::kStopped:
                Close(std::string("run failed at signal: ") +
                      SignalName(ReceivedTerminationSignal()) +
                      " received while waiting for the lock; nothing touched");
                return false;
            case LockResult::kFailed:
                Close("run failed at lock: cannot lock " + lock_.path() + ": " +
                      ErrnoText(error).c_str() + "; nothing touched");
                return false;
        }
        return false;
    }

    // What a killed run left, settled under the lock before anything else:
    // the bundle's directory, and the INI writer's temporary files.
    void SettleLeftovers() const {
        if (vek::certificate::SettleLeftovers(bundle_path_))
            LogEvent(LOG_NOTICE, "previous bundle restored: %s", bundle_path_.c_str());
        std::string ini_path;
        int32_t lookup_status = 0;
        if (vek::config::AgentIniPath(&ini_path, &lookup_status) !=
            vek::config::AgentIniLookup::kFound)
            return;  // the INI write says why, if the run gets that far
        const int removed = vek::platform::RemoveIniWriterTemporariesOf(ini_path);
        if (removed > 0)
            LogEvent(LOG_NOTICE, "%d temporary INI file(s) of an earlier run removed beside %s",
                     removed, ini_path.c_str());
    }

    ProbeOutcome Probe() {
        StageTimer timer("probe");
        vek::transfer::UploadHooks hooks;
        hooks.stop_requested = [] { return StopRequested(); };
        hooks.log_outcome = false;  // the probe has lines of its own
        UploadReport report;
        vek::transfer::UploadText(kProbeText, sizeof kProbeText, hooks, &report);
        if (report.accepted_chunks > 0) {
            // A controller that stores any complete upload may now hold "test":
            // from here on a failure removes the bundle.
            previous_.Discard();
        }
        if (report.stopped) return ProbeOutcome::kInterrupted;
        if (report.result == kUploadOk) {
            LogEvent(LOG_INFO, "probe: controller accepts certificate provisioning");
        } else if (report.result == kUploadUnsupported) {
            LogEvent(LOG_NOTICE, "probe: not supported by the controller (completion code 0x%02X)",
                     report.completion_code);
            return ProbeOutcome::kUnsupported;
        } else if (report.time_limit_passed) {
            LogEvent(LOG_WARNING, "probe: time limit passed; provisioning anyway");
        } else if (!report.exchanged) {
            LogEvent(LOG_WARNING, "probe: no answer from the IPMI library; provisioning anyway");
        } else {
            LogEvent(LOG_WARNING, "probe: completion code 0x%02X; provisioning anyway",
                     report.completion_code);
        }
        return StopRequested() ? ProbeOutcome::kInterrupted : ProbeOutcome::kProvision;
    }

    int Provision() {
        {
            StageTimer timer("key generation and bundle write");
            if (StopRequested()) return FailAtSignal();
            if (InstallerBlock() != 0) return Fail("bundle write", "no new bundle was written");
        }
        {
            StageTimer timer("bundle read-back");
            if (StopRequested()) return FailAtSignal();
            EVP_PKEY* private_key = nullptr;
            X509* certificate = nullptr;
            if (ExtractCertificateAndKey(&private_key, &certificate) != 0)
                return Fail("bundle read-back", "the new bundle could not be read back");
            private_key_.reset(private_key);
            certificate_.reset(certificate);
        }
        vek::platform::HostBlockPtr<uint8_t> certificate_text;
        uint32_t text_length = 0;
        {
            StageTimer timer("certificate text");
            if (StopRequested()) return FailAtSignal();
            uint8_t* text = nullptr;
            // ConvertCertificateToBuffer hands out no block when it fails.
            if (ConvertCertificateToBuffer(certificate_.get(), &text, &text_length) != 0)
                return Fail("certificate text", "the certificate could not be turned into text");
            certificate_text.reset(text);
        }
        UploadReport report;
        {
            StageTimer timer("upload");
            if (StopRequested()) return FailAtSignal();
            vek::transfer::UploadHooks hooks;
            hooks.stop_requested = [] { return StopRequested(); };
            hooks.first_chunk_accepted = [this] { previous_.Discard(); };
            vek::transfer::UploadText(certificate_text.get(), text_length, hooks, &report);
        }
        if (report.stopped) return FailAtSignal();
        if (report.result != kUploadOk) return Fail("upload", UploadFailureReason(report));

        // The controller holds the certificate: a signal now no longer undoes
        // the run, and a failed INI write does not either (its writer says why).
        StageTimer timer("INI flag");
        UpdateConfigToPersistentStore(kTlsCapableValue);
        return Close("run finished: success", kSuccess);
    }

    int FailAtSignal() {
        return Fail("signal", std::string(SignalName(ReceivedTerminationSignal())) + " received");
    }

    // The clean-up after a failed stage: the previous bundle back when the
    // controller accepted nothing of this run, else the run's bundle removed.
    int Fail(const char* stage, const std::string& reason) {
        const char* left = nullptr;
        switch (previous_.Restore()) {
            case BundleCleanUp::kRestored:
                LogEvent(LOG_NOTICE, "previous bundle restored: %s", bundle_path_.c_str());
                left = "previous bundle restored";
                break;
            case BundleCleanUp::kRemoved:
                LogEvent(LOG_NOTICE, "bundle removed: %s", bundle_path_.c_str());
                left = "bundle removed";
                break;
            case BundleCleanUp::kNoBundleLeft:
                LogEvent(LOG_NOTICE, "no bundle left: %s", bundle_path_.c_str());
                left = "no bundle left";
                break;
            case BundleCleanUp::kFailed: {
                const std::string failure =
                    "clean-up of " + bundle_path_ + " failed: " + ErrnoText(errno).c_str();
                return Close(std::string("run failed at ") + stage + ": " + reason + "; " +
                             failure);
            }
        }
        return Close(std::string("run failed at ") + stage + ": " + reason + "; " + left);
    }

    static int Close(const std::string& line, int status = kFailure) {
        LogEvent(status == kSuccess ? LOG_INFO : LOG_ERR, "%s", line.c_str());
        return status;
    }

    RunMode mode_;
    std::string bundle_path_;
    RunLock lock_;
    vek::certificate::PreviousBundle previous_;
    // The key and certificate read back from the bundle; released when the
    // run ends, just before the process does.
    vek::certificate::EvpPkeyPtr private_key_;
    vek::certificate::X509Ptr certificate_;
};

}  // namespace

int RunProvisioning(RunMode mode) {
    ProvisioningRun run(mode);
    return run.Run();
}

}  // namespace vek::driver
