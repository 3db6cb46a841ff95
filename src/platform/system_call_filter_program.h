// The seccomp filter of the refused system calls (refused_system_calls.h) as
// classic BPF, compiled at build time for the build's architecture by
// system_call_filter_generator.cpp, so that a run only copies and loads it.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

namespace vek::platform {

struct SystemCallFilterProgram {
    const sock_filter* instructions;
    uint16_t length;
    // Instructions whose constant is the loading process's own PID, filled
    // in at load time (a build with the leak checker lets the process trace
    // its own threads; none elsewhere).
    const uint16_t* own_pid_slots;
    size_t own_pid_slot_count;
};

extern const SystemCallFilterProgram kSystemCallFilterProgram;

}  // namespace vek::platform
