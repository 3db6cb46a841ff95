#include "platform/refused_system_calls.h"

namespace vek::platform {

const std::vector<std::string>& RefusedSystemCalls() {
    static const std::vector<std::string> refused = {
        // another program
        "execve", "execveat", "uselib",
        // another process's memory or descriptors
        "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd",
        // mounts, root, namespaces
        "mount", "umount", "umount2", "pivot_root", "chroot", "fsopen", "fsconfig", "fsmount",
        "fspick", "move_mount", "open_tree", "mount_setattr", "setns", "unshare",
        // kernel code and the kernel's state
        "bpf", "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
        "reboot", "swapon", "swapoff", "acct", "quotactl", "quotactl_fd", "syslog",
        "perf_event_open", "userfaultfd", "lookup_dcookie", "nfsservctl", "vhangup",
        // the host's clock and name, raw ports, opening files by handle
        "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "stime", "sethostname",
        "setdomainname", "iopl", "ioperm", "open_by_handle_at"};
    return refused;
}

}  // namespace vek::platform
