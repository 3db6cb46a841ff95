// Runs a program to completion and captures what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vek::test {

struct ProcessResult {
    int exit_status = -1;  // exit code, or -1 when the program did not exit normally
    std::string standard_output;
    std::string standard_error;
};

struct ProcessOptions {
    std::string working_directory;                   // empty: the current one
    std::map<std::string, std::string> environment;  // added to (overriding) the current one
    std::vector<std::string> unset_environment;
    std::string standard_input;
    int timeout_seconds = 120;  // the program is killed after this
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The test copy of the tool, and the directories of the build tree's stand-in
// libraries (the IPMI library's tests' copy, which reads no host settings file).
std::string TestToolPath();
std::string StandinLibraryPath();

}  // namespace vek::test
