/*
 * Runs test code or helper programs in child processes and collects their outcome. One path forks,
 * runs a function in the child and brings its string back through a pipe; the other forks and
 * executes a program with its output sent to a log, leaving the caller to wait for it or end it by
 * pid. Environment and argument lists are built as strings first and then viewed as the
 * null-terminated pointer arrays that exec calls expect.
 */
#include "testkit/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "vek/descriptor.h"

extern char** environ;

namespace vek::test {

// Names are removed before the extras are applied, so a name in both lists ends up set to its
// extra value. The map leaves one entry per name, in sorted order.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra,
                                          const std::vector<std::string>& unset) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Splits at the first '=', so "A=b=c" becomes name "A" with value "b=c". An entry without
        // '=' is dropped.
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) continue;
        merged[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
    }
    for (const auto& name : unset) merged.erase(name);
    for (const auto& [name, value] : extra) merged[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers refer to the strings' own buffers, so the vector passed in must outlive the result
// and stay unchanged while it is used.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string RunInChild(const std::map<std::string, std::string>& environment,
                       const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    vek::Descriptor reader(ends[0]);
    vek::Descriptor writer(ends[1]);
    std::fflush(nullptr);  // the child must not write the parent's buffered output again
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        reader.reset();
        int status = 0;
        try {
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            const std::string result = body();
            // write may accept only part of the data, so the loop continues from the bytes already
            // sent.
            for (std::size_t sent = 0; sent < result.size();) {
                const ssize_t count =
                    ::write(writer.get(), result.data() + sent, result.size() - sent);
                if (count < 0 && errno == EINTR) continue;
                if (count <= 0) {
                    status = 125;
                    break;
                }
                sent += static_cast<std::size_t>(count);
            }
        } catch (...) {
            status = 124;
        }
        // Not exit(): the test process's static objects and atexit handlers are not the child's.
        ::_exit(status);
    }
    // The parent has to close its own write end first; otherwise the read loop would never see end
    // of file, even after the child exits.
    writer.reset();
    std::string result;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(reader.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        result.append(chunk, static_cast<std::size_t>(count));
    }
    int status = 0;
    // Waiting comes after the pipe is drained. In the other order, a child with a result larger
    // than the pipe's capacity would block in write while the parent waited for it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("child process ended with wait status " + std::to_string(status));
    return result;
}

pid_t StartHelperProgram(std::vector<std::string> argv, const std::filesystem::path& log_path) {
    std::vector<char*> arguments = NullTerminated(argv);
    // Both output streams become duplicates of this descriptor. The duplicates stay open across
    // exec, while the original closes.
    const vek::Descriptor log(
        ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log.valid())
        throw std::runtime_error("open " + log_path.string() + ": " + std::strerror(errno));
    // Taken before the fork so the child can tell whether its parent has already died. A death
    // before prctl took effect would send no signal, and the changed parent pid is the only sign
    // of it.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Do not outlive a test process that dies without running its destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(126);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        ::dup2(log.get(), STDOUT_FILENO);
        ::dup2(log.get(), STDERR_FILENO);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    return pid;
}

bool WaitForExit(pid_t pid, std::chrono::steady_clock::duration limit, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int wait_status = 0;
        const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended; the
        // reported status is then 0.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            if (status != nullptr) *status = wait_status;
            return true;
        }
        // Checked after the poll, so even a zero limit looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// May take up to about twice the limit, as the wait after SIGKILL gets the full limit again.
void TerminateAndReap(pid_t pid, std::chrono::steady_clock::duration limit) {
    ::kill(pid, SIGTERM);
    if (!WaitForExit(pid, limit)) {
        ::kill(pid, SIGKILL);
        WaitForExit(pid, limit);
    }
}

}  // namespace vek::test
