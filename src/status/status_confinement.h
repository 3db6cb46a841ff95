// vekcertprov-status confining itself once it has read its command line: it
// may then write only its --output file and, when it verifies the
// credential live, the proof in the state directory, the temporary file of
// the controller's server certificate and the in-band device node.
#pragma once

#include <string>

#include "platform/write_places.h"

namespace vek::status {

struct StatusWrites {
    std::string output;  // --output; empty: standard output only
    bool verify = false;
    std::string state_directory;      // with verify: the proof
    std::string temporary_directory;  // with verify: the server certificate
};

vek::platform::WritePlaces StatusWritePlaces(const StatusWrites& writes);

// The temporary directory of this process: TMPDIR when set to an absolute
// path, else /tmp.
std::string TemporaryDirectory();

// Confines the process to `writes`; says in the system log only what went
// wrong, or that the setting turned it off.
void ConfineStatus(const StatusWrites& writes);

}  // namespace vek::status
