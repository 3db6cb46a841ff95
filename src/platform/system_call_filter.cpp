#include "platform/system_call_filter.h"

#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/system_log.h"
#include "platform/text_format.h"

namespace vek::platform {
namespace {

struct FilterContextFree {
    void operator()(void* context) const { seccomp_release(context); }
};
using FilterContext = std::unique_ptr<void, FilterContextFree>;

// AddressSanitizer's leak check stops the process at exit from a helper
// that traces the process's own threads; those traces stay allowed there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckTracesItself = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool kLeakCheckTracesItself = true;
#else
constexpr bool kLeakCheckTracesItself = false;
#endif
#else
constexpr bool kLeakCheckTracesItself = false;
#endif

std::string Failure(const char* step, int result) {
    // libseccomp returns a negative errno.
    return FormatText("%s failed: %s", step, ErrnoText(-result).c_str());
}

}  // namespace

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

FilterResult InstallSystemCallFilter() {
    FilterResult result;
    FilterContext context(seccomp_init(SCMP_ACT_ALLOW));
    if (!context) {
        result.failure = "seccomp_init failed";
        return result;
    }
    // Calls of another architecture's numbering (32-bit x86 on x86-64) are
    // refused as a whole: this program makes none, and the list above would
    // not cover them.
    // No thread synchronisation: the caller has one thread, and it would
    // need seccomp(2), which a service manager's own filter may refuse where
    // prctl(2) still loads the filter.
    int status = seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
    // A binary tree of the refused calls: every system call of the process
    // passes the filter, and a tree asks a few questions where a list asks
    // one per entry. The list still works where the library has no tree.
    if (status == 0) (void)seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
    if (status != 0) {
        result.failure = Failure("seccomp_attr_set", status);
        return result;
    }
    const pid_t self = getpid();
    for (const std::string& name : RefusedSystemCalls()) {
        const int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR) continue;
        if (kLeakCheckTracesItself && name == "ptrace") {
            status = seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), number, 1,
                                      SCMP_A1(SCMP_CMP_NE, static_cast<scmp_datum_t>(self)));
        } else {
            status = seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), number, 0);
        }
        if (status != 0) {
            result.failure = Failure(("seccomp_rule_add for " + name).c_str(), status);
            return result;
        }
    }
    status = seccomp_load(context.get());
    if (status != 0) {
        result.failure = Failure("seccomp_load", status);
        return result;
    }
    result.applied = true;
    return result;
}

}  // namespace vek::platform
