// Where the agent keeps its INI file: ini/krvekdy32.ini below the agent's
// directory, as the host support library names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vek::config {

// The largest INI file of the agent that the tool edits and the status
// program reads: 16 MiB. The agent's own file is a few kilobytes.
constexpr std::size_t kMostIniMebibytes = 16;
constexpr std::size_t kMostIniBytes = kMostIniMebibytes * 1024 * 1024;

enum class AgentIniLookup {
    kFound,
    kNoMemory,          // a lookup buffer could not be allocated
    kUnknownDirectory,  // the library did not name the agent's directory
};

// The agent's INI path in `path`. On kUnknownDirectory, `library_status` holds
// the library's status and errno is as the library left it.
AgentIniLookup AgentIniPath(std::string* path, int32_t* library_status);

}  // namespace vek::config
