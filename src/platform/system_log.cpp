#include "platform/system_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vek::platform {
namespace {

constexpr const char* kIdent = "vekcertprov";
constexpr const char* kDebugVariable = "VEKCERTPROV_DEBUG";
constexpr size_t kMaxLineLength = 512;
constexpr int kLogOptions = LOG_PID | LOG_NDELAY;

bool g_opened = false;
bool g_debug = false;

// Opens the log once per process, on first use; later calls do nothing.
void OpenSystemLog() {
    if (g_opened) return;
    const char* debug = std::getenv(kDebugVariable);
    g_debug = debug != nullptr && debug[0] != '\0' && std::strcmp(debug, "0") != 0;
    openlog(kIdent, kLogOptions, LOG_DAEMON);
    g_opened = true;
}

}  // namespace

bool DebugEnabled() {
    OpenSystemLog();
    return g_debug;
}

void LogEvent(int priority, const char* format, ...) {
    const int saved_errno = errno;
    OpenSystemLog();
    char line[kMaxLineLength];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // The process has one syslog ident, and the platform libraries set their
    // own: set ours again for every line. openlog only reconnects when the
    // connection was lost.
    openlog(kIdent, kLogOptions, LOG_DAEMON);
    syslog(LOG_MAKEPRI(LOG_DAEMON, priority & LOG_PRIMASK), "%s", line);
    if (g_debug) std::fprintf(stderr, "%s: %s\n", kIdent, line);
    errno = saved_errno;
}

void LogStageTiming(const char* stage, long milliseconds) {
    const int saved_errno = errno;
    if (DebugEnabled())
        std::fprintf(stderr, "%s: stage %s took %ld ms\n", kIdent, stage, milliseconds);
    errno = saved_errno;
}

ErrnoText::ErrnoText(int error_number) {
    if (error_number == 0) {
        std::snprintf(text_, sizeof text_, "no errno");
        return;
    }
    const char* name = strerrorname_np(error_number);
    const char* description = strerrordesc_np(error_number);
    if (name == nullptr) {
        std::snprintf(text_, sizeof text_, "errno %d", error_number);
    } else {
        std::snprintf(text_, sizeof text_, "%s (%s)", name,
                      description != nullptr ? description : "no description");
    }
}

}  // namespace vek::platform
