// Pieces every test that starts a program shares: the child's environment,
// execv's argument list, and helper programs (the simulated controller, its
// TLS endpoint) that run in the background with their output in a log file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vek::test {

// "NAME=value" entries: this process's environment without `unset`, with
// `extra` added or overriding.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra,
                                          const std::vector<std::string>& unset = {});

// Pointers into `strings` followed by a null, as execv and execve take them.
std::vector<char*> NullTerminated(std::vector<std::string>& strings);

// Runs `body` in a forked child whose environment has `environment` added,
// and returns the bytes it returned. For calls into a library that reads its
// settings or opens its session once per process: each call then starts
// fresh, as in a run of the tool, and the test process keeps its environment
// and the library's state untouched. Throws std::runtime_error when the child
// does not end normally (a crash, an exception in `body`).
std::string RunInChild(const std::map<std::string, std::string>& environment,
                       const std::function<std::string()>& body);

// Starts argv[0] with standard input from /dev/null and standard output and
// error appended to `log_path`; the child gets SIGTERM should this process
// die first. Throws std::runtime_error when it cannot be started.
pid_t StartHelperProgram(std::vector<std::string> argv, const std::filesystem::path& log_path);

// Waits at most `limit` for `pid` to end; true when it was reaped (its wait
// status in `status`, if given).
bool WaitForExit(pid_t pid, std::chrono::steady_clock::duration limit, int* status = nullptr);

// SIGTERM, then SIGKILL when it has not ended within `limit`; reaped either way.
void TerminateAndReap(pid_t pid, std::chrono::steady_clock::duration limit);

}  // namespace vek::test
