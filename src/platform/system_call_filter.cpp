#include "platform/system_call_filter.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/system_call_filter_program.h"
#include "platform/system_log.h"
#include "platform/text_format.h"

namespace vek::platform {

FilterResult InstallSystemCallFilter() {
    FilterResult result;
    const SystemCallFilterProgram& program = kSystemCallFilterProgram;
    std::vector<sock_filter> instructions(program.instructions,
                                          program.instructions + program.length);
    const auto self = static_cast<uint32_t>(getpid());
    for (size_t i = 0; i < program.own_pid_slot_count; ++i)
        instructions[program.own_pid_slots[i]].k = self;
    sock_fprog loaded{};
    loaded.len = program.length;
    loaded.filter = instructions.data();
    // prctl(2) rather than seccomp(2): no thread synchronisation is needed
    // (the caller has one thread), and a service manager's own filter may
    // refuse seccomp(2) where prctl(2), which no-new-privileges needs
    // anyway, still loads the filter.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &loaded, 0, 0) != 0) {
        result.failure = FormatText("prctl(PR_SET_SECCOMP) failed: %s", ErrnoText(errno).c_str());
        return result;
    }
    result.applied = true;
    return result;
}

}  // namespace vek::platform
