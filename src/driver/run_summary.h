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
#include "record/run_words.h"

namespace vek::driver {

using vek::record::BundleLeft;
using vek::record::ControllerMayHold;
using vek::record::FailedStage;
using vek::record::FailureClass;
using vek::record::IniFlag;
using vek::record::RunOutcome;

struct RunSummary {
    RunMode mode = RunMode::kInstall;
    int64_t started_unix = 0;
    std::chrono::steady_clock::time_point began;

    RunOutcome outcome = RunOutcome::kFailed;
    FailedStage failed_stage = FailedStage::kLock;  // with kFailed only
    FailureClass failure_class = FailureClass::kFixHost;
    std::string reason;  // the closing line's reason; empty unless failed
    BundleLeft bundle = BundleLeft::kUnchanged;
    IniFlag ini_flag = IniFlag::kNotWritten;
    std::string ini_reason;
    std::optional<uint8_t> completion_code;  // of a refused command
    std::optional<uint32_t> offset;          // of that command
    std::optional<ControllerMayHold> controller_may_hold;
    // The certificate read back from the bundle, once the controller
    // confirmed every chunk of it; owned by the run.
    X509* confirmed_certificate = nullptr;
    int64_t confirmed_unix = 0;
    // What the run applied to confine itself.
    vek::platform::ConfinementReport confinement;
};

}  // namespace vek::driver
