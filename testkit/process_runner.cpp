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

namespace vek::test {

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("RunProcess: empty argv");
    std::vector<std::string> environment =
        ChildEnvironment(options.environment, options.unset_environment);
    std::vector<char*> env_pointers = NullTerminated(environment);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers = NullTerminated(args);

    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
            _exit(126);
        }
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!options.standard_input.empty()) {
        ssize_t ignored =
            write(in_pipe[1], options.standard_input.data(), options.standard_input.size());
        (void)ignored;
    }
    close(in_pipe[1]);

    ProcessResult result;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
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
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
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
