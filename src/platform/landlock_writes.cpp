#include "platform/landlock_writes.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/file_owner.h"

// Rights of ABI 3 and 5, which the headers of an older kernel lack.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace vek::platform {
namespace {

constexpr unsigned long long kAbi1Writes =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// What the writers need beneath a writable directory: a new file, written,
// renamed onto its path (which replaces, so removes, the old one), a file
// made empty, and a private directory of their own, made and removed again.
constexpr unsigned long long kDirectoryWrites =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR;

// What a device node needs: opened for writing, and its ioctl commands.
constexpr unsigned long long kFileWrites =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

int CreateRuleset(const landlock_ruleset_attr* attributes, size_t size, uint32_t flags) {
    return static_cast<int>(syscall(SYS_landlock_create_ruleset, attributes, size, flags));
}

int AddPathRule(int ruleset, const landlock_path_beneath_attr* rule) {
    return static_cast<int>(
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, rule, 0U));
}

int RestrictSelf(int ruleset) {
    return static_cast<int>(syscall(SYS_landlock_restrict_self, ruleset, 0U));
}

}  // namespace

int LandlockAbi() {
    const int abi = CreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? abi : 0;
}

unsigned long long HandledAccess(int abi) {
    if (abi < 1) return 0;
    unsigned long long handled = kAbi1Writes;
    if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) handled |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return handled;
}

unsigned long long DirectoryAccess(int abi) {
    return kDirectoryWrites & HandledAccess(abi);
}

unsigned long long FileAccess(int abi) {
    return kFileWrites & HandledAccess(abi);
}

LandlockResult RestrictWritesTo(const std::vector<WritablePlace>& places) {
    LandlockResult result;
    result.abi = LandlockAbi();
    if (result.abi == 0) {
        result.error = errno;
        return result;
    }
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = HandledAccess(result.abi);
    const Descriptor ruleset(CreateRuleset(&attributes, sizeof attributes, 0));
    result.state = LandlockState::kFailed;
    if (!ruleset.valid()) {
        result.error = errno;
        return result;
    }
    for (const WritablePlace& place : places) {
        const Descriptor target(open(place.path.c_str(), O_PATH | O_CLOEXEC));
        struct stat status {};
        if (!target.valid() || fstat(target.get(), &status) != 0) continue;
        // A directory rule needs a directory; a file rule takes only the
        // rights a file has.
        const bool directory = S_ISDIR(status.st_mode);
        if (place.kind == PlaceKind::kDirectory && !directory) continue;
        landlock_path_beneath_attr rule{};
        rule.parent_fd = target.get();
        rule.allowed_access = directory ? DirectoryAccess(result.abi) : FileAccess(result.abi);
        if (AddPathRule(ruleset.get(), &rule) != 0) {
            result.error = errno;
            return result;
        }
        result.ruled.push_back(place);
    }
    if (RestrictSelf(ruleset.get()) != 0) {
        result.error = errno;
        return result;
    }
    result.state = LandlockState::kApplied;
    return result;
}

}  // namespace vek::platform
