// The system calls that this program never needs and that reach beyond it:
// running another program, tracing or reading another process's memory,
// mounting, changing root or namespaces, loading kernel code (modules, BPF,
// kexec), rebooting, swap, the clock, the host's name, raw port access. The
// build turns the list into the seccomp filter that system_call_filter.h loads.
#pragma once

#include <string>
#include <vector>

namespace vek::platform {

// The names of the refused system calls (calls this architecture does not
// have are left out when the filter is built).
const std::vector<std::string>& RefusedSystemCalls();

}  // namespace vek::platform
