// The library's lines in the system log, under its own ident "krvekkcs".
#pragma once

#include "standin_log.h"

namespace krvekkcs {

inline constexpr const char* kLogIdent = "krvekkcs";

void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace krvekkcs
