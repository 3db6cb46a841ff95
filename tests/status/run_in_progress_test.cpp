// How the status program tells a run that holds the run lock: from the
// kernel's lock table, on a real flock, and on table lines as the kernel
// prints them (waiters, other lock kinds, another device number).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "status/run_in_progress.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

// Takes one lock file through four states: absent, present but unlocked, locked, and closed again.
// No table path is passed here, so the answers come from the kernel's own table rather than from
// prepared text.
TEST(RunLockHolderTest, RealFlockIsSeenWithTheHolderPidAndWithoutTakingIt) {
    ScratchDirectory scratch;
    const std::string lock_path = scratch / ".rceclient.p12.lock";
    EXPECT_EQ(status::RunHoldingLock(lock_path), std::nullopt);  // no lock file

    const int descriptor = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    const std::string pid = std::to_string(getpid()) + "\n";
    ASSERT_EQ(write(descriptor, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    // The file already names a live process, so a PID in it is not enough to count as a run.
    EXPECT_EQ(status::RunHoldingLock(lock_path), std::nullopt);  // a file, no lock

    // LOCK_NB makes a conflict fail the test at once instead of blocking it.
    ASSERT_EQ(flock(descriptor, LOCK_EX | LOCK_NB), 0);
    const std::optional<status::RunInProgress> held = status::RunHoldingLock(lock_path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->pid, getpid());
    // Looking did not take the lock: another descriptor still cannot get it.
    const int other = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // An flock belongs to the open file description, not the process, so a second open() conflicts
    // even within this process. A shared request is refused only while an exclusive lock is held.
    EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
    close(other);

    // The file and its PID remain after this, so the next check also covers a leftover lock file.
    close(descriptor);  // releases the lock
    EXPECT_EQ(status::RunHoldingLock(lock_path), std::nullopt);
}

TEST(RunLockHolderTest, LockTableLinesAsTheKernelPrintsThem) {
    ScratchDirectory scratch;
    const std::string lock_path = scratch / ".rceclient.p12.lock";
    // Nobody locks this file; the PID in it only matters when a table line is compared with it.
    WriteFile(lock_path, "4242\n");
    struct stat identity {};
    ASSERT_EQ(stat(lock_path.c_str(), &identity), 0);
    char device[64];
    // Major and minor are hexadecimal with at least two digits, the inode is decimal: device 253:1
    // with inode 5 gives "fd:01:5".
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(identity.st_dev),
                  minor(identity.st_dev), static_cast<unsigned long long>(identity.st_ino));
    char other_device[64];
    // Only the major number differs. With the inode still equal, the PID in the file decides: 4242
    // is accepted, 77 is not.
    std::snprintf(other_device, sizeof other_device, "%02x:%02x:%llu", major(identity.st_dev) + 1,
                  minor(identity.st_dev), static_cast<unsigned long long>(identity.st_ino));
    char other_inode[64];
    // A different inode rules the line out even when its PID is 4242.
    std::snprintf(other_inode, sizeof other_inode, "%02x:%02x:%llu", major(identity.st_dev),
                  minor(identity.st_dev), static_cast<unsigned long long>(identity.st_ino) + 1);
    const std::string same = device;

    struct Case {
        const char* name;
        std::string table;
        std::optional<pid_t> holder;
    };
    // A holder needs an FLOCK WRITE line without "->", the file's inode, and either its device or
    // its PID. Unparsable lines are passed over.
    const std::vector<Case> cases = {
        {"held by the PID in the file", "1: FLOCK  ADVISORY  WRITE 4242 " + same + " 0 EOF\n",
         4242},
        {"held by another PID on the same file",
         "1: FLOCK  ADVISORY  WRITE 77 " + same + " 0 EOF\n", 77},
        {"another device number, the PID in the file (overlayfs)",
         "1: FLOCK  ADVISORY  WRITE 4242 " + std::string(other_device) + " 0 EOF\n", 4242},
        {"another device number, another PID",
         "1: FLOCK  ADVISORY  WRITE 77 " + std::string(other_device) + " 0 EOF\n", std::nullopt},
        {"another file", "1: FLOCK  ADVISORY  WRITE 4242 " + std::string(other_inode) + " 0 EOF\n",
         std::nullopt},
        {"only a waiter", "1: -> FLOCK  ADVISORY  WRITE 4242 " + same + " 0 EOF\n", std::nullopt},
        {"a shared lock", "1: FLOCK  ADVISORY  READ 4242 " + same + " 0 EOF\n", std::nullopt},
        {"a record lock", "1: POSIX  ADVISORY  WRITE 4242 " + same + " 0 EOF\n", std::nullopt},
        {"the holder after other lines",
         "1: POSIX  ADVISORY  WRITE 9 fd:01:5 0 EOF\n2: FLOCK  ADVISORY  WRITE 4242 " + same +
             " 0 EOF\n2: -> FLOCK  ADVISORY  WRITE 4343 " + same + " 0 EOF\n",
         4242},
        {"damaged lines", "x\n1: FLOCK ADVISORY WRITE abc " + same + " 0 EOF\n1: FLOCK\n",
         std::nullopt},
        {"empty table", "", std::nullopt},
    };
    const std::string table = scratch / "locks";
    for (const Case& c : cases) {
        WriteFile(table, c.table);
        const std::optional<status::RunInProgress> held = status::RunHoldingLock(lock_path, table);
        EXPECT_EQ(held.has_value(), c.holder.has_value()) << c.name;
        // Both sides must hold a value before either is dereferenced; a mismatch was already
        // reported above, and the remaining cases still run.
        if (held && c.holder) {
            EXPECT_EQ(held->pid, *c.holder) << c.name;
        }
    }
    // An absent table reads like an empty one: no holder.
    EXPECT_EQ(status::RunHoldingLock(lock_path, scratch / "no-such-table"), std::nullopt);
}

}  // namespace
}  // namespace vek::test
