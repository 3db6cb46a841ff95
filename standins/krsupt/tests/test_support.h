// File modes and child processes for the stand-in's tests; scratch
// directories and whole-file helpers come from the shared testkit.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "testkit/scratch_directory.h"

namespace krsupt_test {

using vek::test::ReadFile;
using vek::test::ScratchDirectory;

// Writes `content` and gives the file `mode`.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    vek::test::WriteFile(path, content);
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

inline mode_t ModeOf(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path);
    return status.st_mode & 07777;
}

// Runs `body` in a forked child and returns its exit status, or 128 + the
// signal that ended it; for limits that must not touch the test process.
inline int RunInChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace krsupt_test
