// The pieces of the confinement against the real kernel: the list of
// writable places, Landlock's rules (in a child, which stays confined) and
// the system call filter (in a child as well).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/confinement.h"
#include "platform/landlock_writes.h"
#include "platform/system_call_filter.h"
#include "platform/write_places.h"
#include "testkit/child_process.h"
#include "testkit/scratch_directory.h"

namespace vek::platform {
namespace {

using vek::test::FileExists;
using vek::test::MakeDirectories;
using vek::test::ReadFile;
using vek::test::RunInChild;
using vek::test::ScratchDirectory;
using vek::test::WriteFile;

// "ok", or the errno name of the failed call.
std::string Outcome(bool succeeded) {
    // errno is read only after the attempt has returned, so an attempt must leave it as the
    // failing call set it. Errno 13, for example, becomes the text "EACCES", which the tables
    // below can compare as a string.
    return succeeded ? "ok" : strerrorname_np(errno);
}

// The normal form drops empty and "." components and a trailing slash, so "/etc//cim/./Vek/"
// becomes "/etc/cim/Vek". A path with nothing left keeps "/" if it was absolute and "." if it was
// relative. A ".." stays because the component before it may be a symbolic link, where cutting
// both out of the text would name another place.
TEST(NormalPathTest, KeepsOnePathForOnePlace) {
    const struct {
        const char* path;
        const char* normal;
    } cases[] = {
        {"/etc/cim/quibro/quenlo/Vek", "/etc/cim/quibro/quenlo/Vek"},
        {"/etc//cim/./Vek/", "/etc/cim/Vek"},
        {"/", "/"},
        {"//", "/"},
        {"etc", "etc"},
        {"./etc/", "etc"},
        {".", "."},
        {"./", "."},
        {"var/lib/../lib", "var/lib/../lib"},  // ".." is left to the kernel
    };
    for (const auto& c : cases) EXPECT_EQ(NormalPath(c.path), c.normal) << c.path;
}

// Two entries are the same place only when both the normalized path and the kind match. The nine
// calls here give six entries: the lock file's directory, the empty path and the second
// "/dev//ipmi0" add nothing. The comparison covers the whole vector, so a change of order fails as
// well.
TEST(WritePlacesTest, ListsEachPlaceOnceInTheOrderAdded) {
    WritePlaces places;
    places.AddDirectoryOf("/etc/cim/Vek/rceclient.p12");
    places.AddDirectoryOf("/etc/cim/Vek/.rceclient.p12.lock");  // the same directory
    places.AddDirectoryOf("rceclient.p12");                     // a bare name: "."
    places.AddDirectory("/var/lib/vekcertprov/");
    places.AddDirectoryOf("");  // nothing to add
    places.AddFile("/dev/ipmi0");
    places.AddDirectory("/dev/ipmi0");  // a directory rule is another place
    places.AddFile("/dev//ipmi0");
    // Beneath a listed directory, yet listed: through a link it may be elsewhere.
    places.AddDirectory("/etc/cim/Vek/sub");
    const std::vector<WritablePlace> expected = {
        {"/etc/cim/Vek", PlaceKind::kDirectory},
        {".", PlaceKind::kDirectory},
        {"/var/lib/vekcertprov", PlaceKind::kDirectory},
        {"/dev/ipmi0", PlaceKind::kFile},
        {"/dev/ipmi0", PlaceKind::kDirectory},
        {"/etc/cim/Vek/sub", PlaceKind::kDirectory},
    };
    EXPECT_EQ(places.List(), expected);
}

// Each case runs in a child confined to writing beneath "allowed" and the
// file "device"; the scratch directory holds "allowed", "other" and files
// in both.
struct WriteCase {
    const char* name;
    // Runs in the child once the rules are in force. It returns true on success; on false, errno
    // must still hold the reason.
    std::function<bool(const std::string& scratch)> attempt;
    const char* expected;  // "ok" or the errno name
    // With an older ABI the kernel would let the operation through, so the test skips the case
    // instead of reporting a wrong outcome.
    int needs_abi;         // the Landlock ABI that restricts it
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class LandlockWritesTest : public ::testing::TestWithParam<WriteCase> {};

// The parent lays out the scratch tree, and a child applies the rules and makes one attempt. A
// Landlock restriction cannot be lifted from a process, so the parent must never apply it: it
// still has to run the later cases. Setup failures come back as text that matches no expected
// value, so the assertion shows them.
TEST_P(LandlockWritesTest, WritesOnlyAtThePlacesListed) {
    const WriteCase& c = GetParam();
    const int abi = LandlockAbi();
    if (abi == 0) GTEST_SKIP() << "no Landlock in this kernel";
    if (abi < c.needs_abi) GTEST_SKIP() << "Landlock ABI " << abi << " does not restrict this";
    ScratchDirectory scratch;
    MakeDirectories(scratch / "allowed");
    MakeDirectories(scratch / "other");
    WriteFile(scratch / "allowed/file", "allowed\n");
    WriteFile(scratch / "other/file", "other\n");
    WriteFile(scratch / "device", "device\n");
    const std::string outcome = RunInChild({}, [&] {
        WritePlaces places;
        places.AddDirectory(scratch / "allowed");
        places.AddFile(scratch / "device");
        places.AddDirectory(scratch / "missing");  // left out, not an error
        const LandlockResult result = RestrictWritesTo(places.List());
        if (result.state != LandlockState::kApplied)
            return std::string("not applied: ") + strerrorname_np(result.error);
        // Three places were listed but only "allowed" and "device" exist, so two rules are
        // expected. This check keeps a silently dropped existing place from looking like a refused
        // write.
        if (result.ruled.size() != 2) return std::string("missing place ruled");
        return Outcome(c.attempt(scratch.path()));
    });
    EXPECT_EQ(outcome, c.expected);
}

// Opening for writing is what Landlock checks, so no byte needs to be written. Without O_CREAT in
// the flags the file must already exist and the mode 0600 is ignored. A failed open returns at
// once, which keeps its errno for Outcome.
bool OpenForWriting(const std::string& path, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The test process created both directories itself, so ordinary permissions do not stand in the
// way and an EACCES comes from the rules. The cases expecting "ok" matter as much: they show that
// the rules still allow replacing, removing and truncating where the program has to write.
INSTANTIATE_TEST_SUITE_P(
    Places, LandlockWritesTest,
    ::testing::Values(
        WriteCase{"NewFileInAllowed",
                  [](const std::string& s) { return OpenForWriting(s + "/allowed/new", O_CREAT); },
                  "ok", 1},
        WriteCase{"ReplaceInAllowed",
                  [](const std::string& s) {
                      // Writes a temporary file and renames it over the old one, which needs the
                      // right to create and the right to remove files in the same directory.
                      return OpenForWriting(s + "/allowed/.file.tmp", O_CREAT) &&
                             rename((s + "/allowed/.file.tmp").c_str(),
                                    (s + "/allowed/file").c_str()) == 0;
                  },
                  "ok", 1},
        WriteCase{"RemoveInAllowed",
                  [](const std::string& s) { return unlink((s + "/allowed/file").c_str()) == 0; },
                  "ok", 1},
        WriteCase{
            "TruncateInAllowed",
            [](const std::string& s) { return truncate((s + "/allowed/file").c_str(), 0) == 0; },
            "ok", 1},
        WriteCase{"WriteTheListedFile",
                  [](const std::string& s) { return OpenForWriting(s + "/device", 0); }, "ok", 1},
        WriteCase{"ReadElsewhere",
                  [](const std::string& s) {
                      // The rules cover writing only, so a file outside the listed places must
                      // stay readable.
                      return open((s + "/other/file").c_str(), O_RDONLY | O_CLOEXEC) >= 0;
                  },
                  "ok", 1},
        WriteCase{"NewFileElsewhere",
                  [](const std::string& s) { return OpenForWriting(s + "/other/new", O_CREAT); },
                  "EACCES", 1},
        WriteCase{"WriteElsewhere",
                  [](const std::string& s) { return OpenForWriting(s + "/other/file", 0); },
                  "EACCES", 1},
        WriteCase{"RemoveElsewhere",
                  [](const std::string& s) { return unlink((s + "/other/file").c_str()) == 0; },
                  "EACCES", 1},
        WriteCase{"DirectoryElsewhere",
                  [](const std::string& s) { return mkdir((s + "/other/dir").c_str(), 0700) == 0; },
                  "EACCES", 1},
        WriteCase{
            "DirectoryInAllowed",
            [](const std::string& s) { return mkdir((s + "/allowed/dir").c_str(), 0700) == 0; },
            "ok", 1},
        WriteCase{"MoveOutOfAllowed",
                  [](const std::string& s) {
                      // A move needs the right to remove from the source directory and to create
                      // in the target directory; "other" has no rule that grants the second.
                      return rename((s + "/allowed/file").c_str(), (s + "/other/moved").c_str()) ==
                             0;
                  },
                  "EACCES", 1},
        WriteCase{
            "TruncateElsewhere",
            [](const std::string& s) { return truncate((s + "/other/file").c_str(), 0) == 0; },
            "EACCES", 3}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// From ABI 5 on, ioctl commands on a device opened after the restriction
// pass only where a rule names the device, as the in-band node's does.
TEST(LandlockDeviceTest, OnlyTheListedDeviceNodeTakesIoctlCommands) {
    const int abi = LandlockAbi();
    if (abi < 5) GTEST_SKIP() << "Landlock ABI " << abi << " does not restrict ioctl commands";
    const std::string outcome = RunInChild({}, [] {
        WritePlaces places;
        places.AddFile("/dev/null");
        if (RestrictWritesTo(places.List()).state != LandlockState::kApplied)
            return std::string("not applied");
        // The restriction must already be in force here, because Landlock ties the ioctl right to
        // the descriptor when the device is opened. Opening read-only succeeds for both devices,
        // so only the command itself can tell them apart.
        const auto ask = [](const char* device) {
            const int fd = open(device, O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::string("open failed");
            termios settings{};
            // Not a terminal either way: the driver answers ENOTTY when
            // Landlock lets the command through.
            const bool answered = ioctl(fd, TCGETS, &settings) == 0;
            // Saved before close, which may overwrite errno.
            const int error = errno;
            close(fd);
            return answered ? std::string("ok") : std::string(strerrorname_np(error));
        };
        return "listed " + ask("/dev/null") + ", other " + ask("/dev/zero");
    });
    EXPECT_EQ(outcome, "listed ENOTTY, other EACCES");
}

// Each case runs in a child after the filter was installed.
struct CallCase {
    const char* name;
    // Runs in the child under the filter, with the same contract as a write attempt: false means
    // errno holds the reason.
    std::function<bool()> call;
    const char* expected;
};

void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemCallFilterTest : public ::testing::TestWithParam<CallCase> {};

// The no-new-privileges flag has to be set first, since the kernel otherwise accepts a seccomp
// filter only from a privileged process. The filter stays for the life of the process, so each
// case needs its own child. A failed setup step returns its own text, which cannot equal "ok" or
// "EPERM".
TEST_P(SystemCallFilterTest, RefusesWhatTheProgramNeverNeedsAndNothingElse) {
    const CallCase& c = GetParam();
    const std::string outcome = RunInChild({}, [&] {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no-new-privileges");
        const FilterResult filter = InstallSystemCallFilter();
        if (!filter.applied) return "not applied: " + filter.failure;
        return Outcome(c.call());
    });
    EXPECT_EQ(outcome, c.expected);
}

bool TraceAChild() {
    const pid_t target = fork();
    if (target == 0) {
        // The loop keeps the target alive as something to attach to, even if a handled signal
        // makes pause return.
        for (;;) pause();
    }
    const bool attached = ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0;
    // The kill and waitpid that follow may change errno, so ptrace's value is put back afterwards
    // for Outcome to read.
    const int error = errno;
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    errno = error;
    return attached;
}

// execve returns only on failure, so reaching the comparison already means false. If the call were
// let through, the shell would replace the child and no "EPERM" could be reported.
bool RunShell() {
    const char* argv[] = {"sh", "-c", "true", nullptr};
    return execve("/bin/sh", const_cast<char* const*>(argv), environ) == 0;
}

// The refused calls expect EPERM exactly, so a call that reaches the kernel and fails for another
// reason, such as an unknown file system, does not pass as filtered. The last three cases guard
// the other side: forking, sockets and temporary files must keep working.
INSTANTIATE_TEST_SUITE_P(
    Calls, SystemCallFilterTest,
    ::testing::Values(
        CallCase{"Execve", RunShell, "EPERM"}, CallCase{"Ptrace", TraceAChild, "EPERM"},
        // Each refused call would also fail harmlessly without the filter
        // (no such file system, wrong magic numbers, no such module).
        CallCase{"Mount", [] { return mount("none", "/mnt", "vek-none", MS_RDONLY, nullptr) == 0; },
                 "EPERM"},
        CallCase{"Unshare", [] { return unshare(CLONE_NEWNS) == 0; }, "EPERM"},
        CallCase{"Reboot", [] { return syscall(SYS_reboot, 0, 0, 0, nullptr) == 0; }, "EPERM"},
        CallCase{"DeleteModule",
                 [] { return syscall(SYS_delete_module, "vek_none", O_NONBLOCK) == 0; }, "EPERM"},
        CallCase{"Bpf", [] { return syscall(SYS_bpf, -1, nullptr, 0) == 0; }, "EPERM"},
        CallCase{"Sethostname", [] { return syscall(SYS_sethostname, nullptr, 1) == 0; }, "EPERM"},
        CallCase{"Fork",
                 [] {
                     const pid_t child = fork();
                     // _exit skips the exit handlers and stream buffers inherited from the parent,
                     // which must not run or be flushed twice.
                     if (child == 0) _exit(0);
                     int status = 0;
                     return child > 0 && waitpid(child, &status, 0) == child && status == 0;
                 },
                 "ok"},
        CallCase{"Socket",
                 [] {
                     const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                     if (fd >= 0) close(fd);
                     return fd >= 0;
                 },
                 "ok"},
        CallCase{"OpenTemporary",
                 [] {
                     // O_TMPFILE creates a file without a name, so nothing is left in /tmp once
                     // the descriptor is closed.
                     const int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
                     if (fd >= 0) close(fd);
                     return fd >= 0;
                 },
                 "ok"}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return info.param.name; });

// The setting as VEKCERTPROV_DEBUG reads: anything but empty or "0".
TEST(ConfinementSettingTest, TurnsOffForAnyValueButEmptyOrZero) {
    const struct {
        const char* value;  // nullptr: unset
        bool turned_off;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const auto& c : cases) {
        // A child for each value keeps its change to the environment away from the test process
        // and the other cases.
        const std::string outcome = RunInChild({}, [&] {
            if (c.value == nullptr) {
                // The variable may be set in the environment the tests were started from, so the
                // unset case has to remove it explicitly.
                unsetenv(kUnconfinedVariable);
            } else {
                setenv(kUnconfinedVariable, c.value, 1);
            }
            return std::string(ConfinementTurnedOff() ? "off" : "on");
        });
        // A null pointer must not be streamed as a C string, hence the word "unset" in its place.
        EXPECT_EQ(outcome, c.turned_off ? "off" : "on") << (c.value ? c.value : "unset");
    }
}

}  // namespace
}  // namespace vek::platform
