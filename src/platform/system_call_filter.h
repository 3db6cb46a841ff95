// A seccomp filter that refuses with EPERM the system calls this program
// never needs and that reach beyond it (refused_system_calls.h). It is a
// deny-list, so that a newer C library or OpenSSL using a new system call
// keeps working; a refused call fails cleanly instead of killing the
// process. The filter is compiled at build time (system_call_filter_program.h)
// and only loaded here.
#pragma once

#include <string>

namespace vek::platform {

struct FilterResult {
    bool applied = false;
    std::string failure;  // why not, for a log line
};

// Loads the filter for the calling thread and what it starts from now on
// (call it while the process has one thread). Needs no-new-privileges to be
// set first (or CAP_SYS_ADMIN).
FilterResult InstallSystemCallFilter();

}  // namespace vek::platform
