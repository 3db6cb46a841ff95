// Build-time setting of the run record: the state directory. Compiled into
// each copy of the tool and of the status program, so tests can point it
// into their scratch directories.
#include "record/run_record.h"

#ifndef VEK_STATE_DIRECTORY
#error "VEK_STATE_DIRECTORY must be defined by the build"
#endif

namespace vek::record {

const char* StateDirectory() {
    return VEK_STATE_DIRECTORY;
}

std::string RecordPath() {
    return std::string(StateDirectory()) + "/last-run.json";
}

}  // namespace vek::record
