// The tool's system log: syslog(3) under the ident "vekcertprov", facility
// daemon. Setting VEKCERTPROV_DEBUG to a non-empty value other than "0" also
// copies every line to standard error. Lines never carry a password, a key or
// certificate text.
#pragma once

#include <syslog.h>

namespace vek::platform {

// One line, printf-style, at a syslog priority (LOG_ERR, LOG_WARNING,
// LOG_NOTICE, LOG_INFO, LOG_DEBUG). Leaves errno as it was.
void LogEvent(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Debug only: "stage <name> took <ms> ms" on standard error, never in the
// system log.
void LogStageTiming(const char* stage, long milliseconds);

// True when VEKCERTPROV_DEBUG asks for the copy on standard error.
bool DebugEnabled();

// An errno value as log lines spell it: "ENOENT (No such file or directory)",
// or "no errno" for 0.
class ErrnoText {
  public:
    explicit ErrnoText(int error_number);
    const char* c_str() const { return text_; }

  private:
    char text_[128];
};

}  // namespace vek::platform
