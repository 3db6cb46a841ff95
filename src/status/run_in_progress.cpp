#include "status/run_in_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/file_owner.h"
#include "platform/run_lock_file.h"

namespace vek::status {
namespace {

// One held lock of /proc/locks, as the kernel prints it:
// "3: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF". Lines of processes
// waiting for a lock have "->" after the number and are not held locks.
struct HeldLock {
    std::string kind;    // FLOCK, POSIX, OFDLCK, ...
    std::string access;  // READ or WRITE
    long pid = 0;
    unsigned long long device_major = 0;
    unsigned long long device_minor = 0;
    unsigned long long inode = 0;
};

// An unsigned number in `base` that ends at `stop` (or the text's end when
// `stop` is '\0'); advances `text` past the stop character.
std::optional<unsigned long long> NumberUpTo(const char** text, int base, char stop) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(*text, &end, base);
    if (errno != 0 || end == *text || *end != stop) return std::nullopt;
    *text = stop == '\0' ? end : end + 1;
    return value;
}

std::optional<HeldLock> ParseLockLine(const std::string& line) {
    std::istringstream fields(line);
    std::string number;
    std::string kind;
    if (!(fields >> number >> kind) || kind == "->") return std::nullopt;
    std::string advisory;
    std::string access;
    std::string pid;
    std::string identity;
    if (!(fields >> advisory >> access >> pid >> identity)) return std::nullopt;
    HeldLock lock;
    lock.kind = kind;
    lock.access = access;
    char* end = nullptr;
    lock.pid = std::strtol(pid.c_str(), &end, 10);
    if (end == pid.c_str() || *end != '\0') return std::nullopt;
    // "major:minor:inode", the device numbers in hex.
    const char* text = identity.c_str();
    const auto major = NumberUpTo(&text, 16, ':');
    const auto minor = major ? NumberUpTo(&text, 16, ':') : std::nullopt;
    const auto inode = minor ? NumberUpTo(&text, 10, '\0') : std::nullopt;
    if (!inode) return std::nullopt;
    lock.device_major = *major;
    lock.device_minor = *minor;
    lock.inode = *inode;
    return lock;
}

}  // namespace

std::optional<RunInProgress> RunHoldingLock(const std::string& lock_path,
                                            const std::string& locks_table) {
    // Read-only and without following a link: looking changes nothing.
    const vek::platform::Descriptor lock_file(
        open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (lock_file.get() < 0) return std::nullopt;
    struct stat identity {};
    if (fstat(lock_file.get(), &identity) != 0) return std::nullopt;
    const long written_pid = vek::platform::LockHolderPidIn(lock_file.get());

    std::ifstream table(locks_table);
    if (!table) return std::nullopt;
    std::optional<RunInProgress> holder;
    std::string line;
    while (std::getline(table, line)) {
        const std::optional<HeldLock> lock = ParseLockLine(line);
        if (!lock || lock->kind != "FLOCK" || lock->access != "WRITE" ||
            lock->inode != static_cast<unsigned long long>(identity.st_ino))
            continue;
        // Some file systems (overlayfs, btrfs subvolumes) show another device
        // number to stat than the lock table does: an entry on the same inode
        // by the PID the holder wrote counts as well.
        const bool same_device = lock->device_major == major(identity.st_dev) &&
                                 lock->device_minor == minor(identity.st_dev);
        if (written_pid != 0 && lock->pid == written_pid)
            return RunInProgress{static_cast<pid_t>(written_pid)};
        if (same_device && !holder)
            holder = RunInProgress{static_cast<pid_t>(lock->pid > 0 ? lock->pid : written_pid)};
    }
    return holder;
}

}  // namespace vek::status
