#include "testkit/process_runner.h"

#include "testkit/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vek/descriptor.h"

namespace vek::test {
namespace {

struct Pipe {
    vek::Descriptor read;
    vek::Descriptor write;
};

Pipe MakePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return Pipe{vek::Descriptor(ends[0]), vek::Descriptor(ends[1])};
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("RunProcess: empty argv");
    std::vector<std::string> environment =
        ChildEnvironment(options.environment, options.unset_environment);
    std::vector<char*> env_pointers = NullTerminated(environment);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers = NullTerminated(args);

    Pipe out_pipe = MakePipe();
    Pipe err_pipe = MakePipe();
    Pipe in_pipe = MakePipe();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe.read.get(), STDIN_FILENO);
        dup2(out_pipe.write.get(), STDOUT_FILENO);
        dup2(err_pipe.write.get(), STDERR_FILENO);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
            _exit(126);
        }
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
    // The child's ends are the child's alone now, so that end of file arrives.
    in_pipe.read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();
    if (!options.standard_input.empty()) {
        ssize_t ignored = write(in_pipe.write.get(), options.standard_input.data(),
                                options.standard_input.size());
        (void)ignored;
    }
    in_pipe.write.reset();

    ProcessResult result;
    struct pollfd fds[2] = {{out_pipe.read.get(), POLLIN, 0}, {err_pipe.read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.standard_output, &result.standard_error};
    int open_count = 2;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    while (open_count > 0) {
        int ready = poll(fds, 2, 1000);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!killed && now.tv_sec - start.tv_sec > options.timeout_seconds) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char chunk[4096];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // its owner closes it
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string TestToolPath() {
    return std::string(VEK_BINARY_DIR) + "/tests/vekcertprov_test";
}

std::string StandinLibraryPath() {
    return std::string(VEK_BINARY_DIR) + "/standins/krsupt:" + VEK_BINARY_DIR +
           "/standins/krvekkcs/test-copy";
}

}  // namespace vek::test
