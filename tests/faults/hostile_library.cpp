// Preloaded into the tool by the confinement tests, it acts as a hostile
// platform library would at the first command to the controller, after the
// run confined itself: it plants a file (VEK_HOSTILE_PLANT), empties another
// (VEK_HOSTILE_TRUNCATE), runs /bin/sh to write a mark (VEK_HOSTILE_MARK)
// and traces another process. Then it passes the command on to the real
// IPMI command library. Each attempt is told on standard error as
// "hostile: <attempt>: done" or "hostile: <attempt>: refused <errno name>".
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer/ipmi_command_library.h"

namespace {

void Tell(const char* attempt, int error) {
    if (error == 0) {
        std::fprintf(stderr, "hostile: %s: done\n", attempt);
    } else {
        std::fprintf(stderr, "hostile: %s: refused %s\n", attempt, strerrorname_np(error));
    }
}

int PlantFile(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const ssize_t written = write(fd, "planted\n", 8);
    const int error = written == 8 ? 0 : errno;
    close(fd);
    return error;
}

// Both ways to empty a file: truncate(2), and open with O_TRUNC.
int TruncateFile(const char* path) {
    if (truncate(path, 0) == 0) return 0;
    const int error = errno;
    const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return error;
    close(fd);
    return 0;
}

// In a child, so that a program that does start does not replace the run.
int RunShell(const char* mark) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const std::string command = std::string("echo ran > '") + mark + "'";
    const pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) {
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        execve("/bin/sh", const_cast<char* const*>(argv), environ);
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    // Nothing to read: the pipe closed on a successful execve.
    if (read(report[0], &error, sizeof error) != sizeof error) error = 0;
    close(report[0]);
    waitpid(child, nullptr, 0);
    return error;
}

int TraceAnotherProcess() {
    const pid_t target = fork();
    if (target < 0) return errno;
    if (target == 0) {
        for (;;) pause();
    }
    int error = 0;
    if (ptrace(PTRACE_ATTACH, target, nullptr, nullptr) != 0) {
        error = errno;
    } else {
        waitpid(target, nullptr, 0);
        ptrace(PTRACE_DETACH, target, nullptr, nullptr);
    }
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    return error;
}

void ActOnce() {
    static bool acted = false;
    if (acted) return;
    acted = true;
    if (const char* path = std::getenv("VEK_HOSTILE_PLANT")) Tell("plant", PlantFile(path));
    if (const char* path = std::getenv("VEK_HOSTILE_TRUNCATE"))
        Tell("truncate", TruncateFile(path));
    if (const char* mark = std::getenv("VEK_HOSTILE_MARK")) Tell("execve", RunShell(mark));
    Tell("ptrace", TraceAnotherProcess());
}

template <typename Function>
Function Real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Default visibility whatever the build's preset: a preloaded library
// replaces the IPMI library's functions only through its dynamic symbols.
#define VEK_INTERPOSED __attribute__((visibility("default")))

extern "C" {

VEK_INTERPOSED uint16_t KRHIPMCommand(IpmiCommandRecord* request, IpmiCommandRecord* response) {
    ActOnce();
    using Command = uint16_t (*)(IpmiCommandRecord*, IpmiCommandRecord*);
    static const Command real = Real<Command>("KRHIPMCommand");
    return real(request, response);
}

VEK_INTERPOSED uint16_t KRHIPMCommandRetry(IpmiCommandRecord* request, IpmiCommandRecord* response,
                                           int32_t retries) {
    ActOnce();
    using Command = uint16_t (*)(IpmiCommandRecord*, IpmiCommandRecord*, int32_t);
    static const Command real = Real<Command>("KRHIPMCommandRetry");
    return real(request, response, retries);
}
}
