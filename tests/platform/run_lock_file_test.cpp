// The PID in the run lock's file: written over whatever an earlier holder
// left, and read back only where the file starts with a positive number.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/run_lock_file.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using platform::LockHolderPidIn;
using platform::OpenRunLockFile;
using platform::RunLockPathOf;

// The path is worked out from the text alone: the directory stays, and the file name gains a
// leading dot and the ending ".lock". Neither file has to exist.
TEST(RunLockFileTest, LivesBesideTheBundle) {
    EXPECT_EQ(RunLockPathOf("/etc/cim/rceclient.p12"), "/etc/cim/.rceclient.p12.lock");
}

TEST(RunLockFileTest, OwnPidReplacesALongerEarlierText) {
    ScratchDirectory scratch;
    const std::string lock_path = scratch / ".rceclient.p12.lock";
    // This text is longer than a PID with its newline, so a write that does not also cut the file
    // would leave a tail. The comparison of the whole file below would show it.
    WriteFile(lock_path, "1234567890123\nwritten by an earlier holder\n");
    const platform::Descriptor lock = OpenRunLockFile(lock_path);
    ASSERT_TRUE(lock.valid());
    platform::WriteLockHolderPid(lock.get());
    EXPECT_EQ(ReadFile(lock_path), std::to_string(getpid()) + "\n");
    // The descriptor has just been used for writing, yet the number must still be read from the
    // start of the file.
    EXPECT_EQ(LockHolderPidIn(lock.get()), static_cast<long>(getpid()));
}

TEST(RunLockFileTest, ReadsAPositiveNumberAtTheStartOnly) {
    // A result of 0 means that no holder's PID could be read. An empty file, text without a
    // number, zero and a negative number all end there.
    const struct {
        const char* text;
        long pid;
    } cases[] = {
        {"4242\n", 4242},
        {"4242\nan earlier holder's tail", 4242},  // a reader between write and cut
        {"", 0},
        {"\n", 0},
        {"not a number\n", 0},
        {"0\n", 0},
        {"-17\n", 0},
    };
    ScratchDirectory scratch;
    for (const auto& entry : cases) {
        const std::string lock_path = scratch / ".lock";
        WriteFile(lock_path, entry.text);
        // Opening must keep what the file holds, or the "4242" rows would read 0.
        const platform::Descriptor lock = OpenRunLockFile(lock_path);
        ASSERT_TRUE(lock.valid());
        EXPECT_EQ(LockHolderPidIn(lock.get()), entry.pid) << '"' << entry.text << '"';
    }
}

TEST(RunLockFileTest, ALinkAtTheLocksNameIsNotFollowed) {
    ScratchDirectory scratch;
    const std::string target = scratch / "elsewhere";
    WriteFile(target, "kept\n");
    const std::string lock_path = scratch / ".lock";
    // The link's target exists and is a regular file, so an open that followed the link would
    // succeed. The invalid descriptor therefore comes from the link itself.
    ASSERT_EQ(symlink(target.c_str(), lock_path.c_str()), 0);
    EXPECT_FALSE(OpenRunLockFile(lock_path).valid());
    EXPECT_EQ(ReadFile(target), "kept\n");
}

}  // namespace
}  // namespace vek::test
