// printf-style formatting into a std::string, checked by the compiler like
// printf itself, for log lines and reasons.
#pragma once

#include <string>

namespace vek::platform {

__attribute__((format(printf, 1, 2))) std::string FormatText(const char* format, ...);

}  // namespace vek::platform
