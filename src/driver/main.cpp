// vekcertprov: gives the host agent a TLS client certificate that the
// management controller knows. One mode argument, "-install" or "-delete";
// the exit status (0 or 255) is the only report, the system log says why.
#include <cstdio>
#include <cstring>

#include "driver/provisioning_run.h"
#include "driver/run_signals.h"
#include "platform/export.h"
#include "platform/system_log.h"

namespace {

constexpr int kFailure = -1;  // exit status 255
constexpr const char* kInstallMode = "-install";
constexpr const char* kDeleteMode = "-delete";

}  // namespace

VEK_EXPORT int main(int argc, char** argv) {
    vek::driver::PrepareProcessForRun();
    const char* mode = argc == 2 ? argv[1] : nullptr;
    vek::driver::RunMode run_mode;
    if (mode != nullptr && std::strcmp(mode, kInstallMode) == 0) {
        run_mode = vek::driver::RunMode::kInstall;
    } else if (mode != nullptr && std::strcmp(mode, kDeleteMode) == 0) {
        run_mode = vek::driver::RunMode::kDelete;
    } else {
        // The caller made the mistake, so the caller is told, on standard
        // error; standard output stays the bundle writer's.
        std::fputs("usage: vekcertprov -install | -delete\n", stderr);
        vek::platform::LogEvent(LOG_ERR,
                                "run failed at command line: expected one argument, -install or "
                                "-delete; nothing touched; class fix-settings");
        return kFailure;
    }
    vek::platform::LogEvent(LOG_INFO, "run started: mode %s", mode);
    return vek::driver::RunProvisioning(run_mode);
}
