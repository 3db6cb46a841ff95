// An errno value as the tool's log lines show it: "ENOENT (No such file or directory)".
#pragma once

#include <cstring>
#include <string>

namespace vek::driver {

inline std::string ErrnoText(int error) {
    const char* name = strerrorname_np(error);
    return std::string(name != nullptr ? name : "errno " + std::to_string(error)) + " (" +
           std::strerror(error) + ")";
}

}  // namespace vek::driver
