// The system log of a stand-in library. Each line goes as one RFC 3164
// datagram ("<PRI>Mmm dd hh:mm:ss ident[pid]: text", facility daemon) to
// /dev/log under the library's own ident, so that the ident the program gave
// openlog(3) stays its own. Without a socket there the line is dropped.
// VEKCERTPROV_DEBUG set to a non-empty value other than "0" also copies each
// line to standard error. errno is the same after a call as before it.
//
// Compiled into each stand-in library (and its tests) on its own; nothing of
// it is exported.
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <string>

namespace standin_log {

void VLog(const char* ident, int priority, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

// "ENOENT (No such file or directory)": an errno as an administrator looks it up.
std::string ErrnoText(int error);

// Where lines go; "/dev/log" unless a test points it at a socket of its own.
void SetSocketPath(const std::string& path);

}  // namespace standin_log
