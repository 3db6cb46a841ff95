#include "driver/run_signals.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstring>

namespace vek::driver {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// A signal handler can only reach static storage; this is the one flag it sets.
volatile sig_atomic_t g_received_signal = 0;

void RecordSignal(int signal_number) {
    if (g_received_signal == 0) g_received_signal = signal_number;
}

}  // namespace

void PrepareProcessForRun() {
    const rlimit no_core = {0, 0};
    // Neither can fail for these arguments; a failure would only leave dumps as they were.
    setrlimit(RLIMIT_CORE, &no_core);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    signal(SIGXFSZ, SIG_IGN);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking wait returns early, so the run notices sooner.
    action.sa_flags = 0;
    for (const int signal_number : kTerminationSignals) sigaction(signal_number, &action, nullptr);
}

int ReceivedTerminationSignal() {
    return g_received_signal;
}

const char* SignalName(int signal_number) {
    switch (signal_number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "a signal";
    }
}

}  // namespace vek::driver
