// How a run ended, as its closing line and its run record say it: the
// outcome, the failure's class, and what the run left at the bundle path and
// in the INI file.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "driver/provisioning_run.h"
#include "platform/confinement.h"

namespace vek::driver {

enum class RunOutcome { kSuccess, kUnsupported, kFailed };

// What an administrator does about a failure.
enum class FailureClass {
    kRetryLater,         // busy, time-out, no answer, lock held, signal: run again later
    kFixSettings,        // password, user, cipher suite, interface, no device or driver
    kFixHost,            // directory, disk, permissions, read-only, OpenSSL or key failure
    kControllerRefused,  // the controller refused with another completion code
};

enum class BundleLeft { kNew, kPreviousRestored, kRemoved, kNone, kUnchanged };
enum class IniFlag { kSet, kNotSet, kNotWritten };

const char* OutcomeWord(RunOutcome outcome);
const char* ClassWord(FailureClass failure_class);
const char* BundleWord(BundleLeft bundle);
const char* IniFlagWord(IniFlag flag);

struct RunSummary {
    RunMode mode = RunMode::kInstall;
    int64_t started_unix = 0;
    std::chrono::steady_clock::time_point began;

    RunOutcome outcome = RunOutcome::kFailed;
    std::string failed_stage;  // empty unless failed
    FailureClass failure_class = FailureClass::kFixHost;
    std::string reason;  // the closing line's reason; empty unless failed
    BundleLeft bundle = BundleLeft::kUnchanged;
    IniFlag ini_flag = IniFlag::kNotWritten;
    std::string ini_reason;
    std::optional<uint8_t> completion_code;  // of a refused command
    std::optional<uint32_t> offset;          // of that command
    // The certificate read back from the bundle, once the controller
    // confirmed every chunk of it; owned by the run.
    X509* confirmed_certificate = nullptr;
    int64_t confirmed_unix = 0;
    // What the run applied to confine itself.
    vek::platform::ConfinementReport confinement;
};

}  // namespace vek::driver
