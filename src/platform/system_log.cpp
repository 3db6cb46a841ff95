#include "platform/system_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vek::platform {
namespace {

constexpr const char* kIdent = "vekcertprov";
constexpr const char* kDebugVariable = "VEKCERTPROV_DEBUG";
constexpr size_t kMaxLineLength = 512;

bool g_opened = false;
bool g_debug = false;

}  // namespace

void OpenSystemLog() {
    if (g_opened) return;
    const char* debug = std::getenv(kDebugVariable);
    g_debug = debug != nullptr && debug[0] != '\0' && std::strcmp(debug, "0") != 0;
    openlog(kIdent, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    g_opened = true;
}

bool DebugEnabled() {
    OpenSystemLog();
    return g_debug;
}

void LogEvent(int priority, const char* format, ...) {
    OpenSystemLog();
    char line[kMaxLineLength];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    syslog(priority, "%s", line);
    if (g_debug) std::fprintf(stderr, "%s: %s\n", kIdent, line);
}

void LogStageTiming(const char* stage, long milliseconds) {
    if (DebugEnabled())
        std::fprintf(stderr, "%s: stage %s took %ld ms\n", kIdent, stage, milliseconds);
}

}  // namespace vek::platform
