// A seccomp filter, through libseccomp, that refuses with EPERM the system
// calls this program never needs and that reach beyond it: running another
// program, tracing or reading another process's memory, mounting, changing
// root or namespaces, loading kernel code (modules, BPF, kexec), rebooting,
// swap, the clock, the host's name, raw port access. It is a deny-list, so
// that a newer C library or OpenSSL using a new system call keeps working;
// a refused call fails cleanly instead of killing the process.
#pragma once

#include <string>
#include <vector>

namespace vek::platform {

// The names of the refused system calls (calls this architecture does not
// have are left out when the filter is built).
const std::vector<std::string>& RefusedSystemCalls();

struct FilterResult {
    bool applied = false;
    std::string failure;  // why not, for a log line
};

// Loads the filter for the calling thread and what it starts from now on
// (call it while the process has one thread). Needs no-new-privileges to be
// set first (or CAP_SYS_ADMIN).
FilterResult InstallSystemCallFilter();

}  // namespace vek::platform
