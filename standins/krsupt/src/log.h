// The library's lines in the system log, under its own ident "krsupt".
#pragma once

#include "standin_log.h"

namespace krsupt {

inline constexpr const char* kLogIdent = "krsupt";

void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace krsupt
