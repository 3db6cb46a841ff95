// How the process meets signals and core dumps during a run. SIGTERM,
// SIGINT, SIGHUP and SIGQUIT are only recorded; the run looks at the record
// between its steps and ends as a failed stage does, with its clean-up done
// in ordinary code. SIGXFSZ is ignored, so that a write beyond the file-size
// limit fails as a write. Core dumps are off: the process holds the private
// key and may hold the LAN password.
#pragma once

namespace vek::driver {

// Call first in main, before anything is read or written.
void PrepareProcessForRun();

// The first termination signal received, or 0.
int ReceivedTerminationSignal();

// "SIGTERM" and the like.
const char* SignalName(int signal_number);

}  // namespace vek::driver
