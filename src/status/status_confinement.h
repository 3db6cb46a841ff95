// vekcertprov-status confining itself once it has read its command line: it
// may then write only its --output file and, when it verifies the
// credential live, in the state directory (the proof), the null device (the
// server certificate's download writes a copy there), the in-band device
// node and, when a run left an unconfirmed bundle beside the bundle, the
// bundle's directory (to move it into place or remove it, under the run lock).
#pragma once

#include <string>

#include "platform/write_places.h"

namespace vek::status {

// Where the server certificate's download writes its file copy.
constexpr const char* kNullDevice = "/dev/null";

struct StatusWrites {
    std::string output;  // --output; empty: standard output only
    bool verify = false;
    std::string state_directory;  // with verify
    // With verify: the bundle path, when an unconfirmed bundle lies beside it.
    std::string unconfirmed_bundle_of;
};

vek::platform::WritePlaces StatusWritePlaces(const StatusWrites& writes);

// Confines the process to what it writes for `output` (empty: none) and, with
// `verify`, in the state directory, which it makes first when missing. Says
// in the system log only what went wrong, or that the setting turned it off.
void ConfineStatus(const std::string& output, bool verify);

}  // namespace vek::status
