// Writing a whole text into a file descriptor from its first byte, going on
// after short writes and interrupted calls.
#pragma once

#include <string>

namespace vek::platform {

// False with errno set when a write fails (ENOSPC when one writes nothing).
bool WriteWhole(int descriptor, const std::string& content);

}  // namespace vek::platform
