/*
 * Passes printf-style messages to the shared log writer, tagged with this library's ident.
 */
#include "log.h"

namespace krvekkcs {

void Log(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    standin_log::VLog(kLogIdent, priority, format, arguments);
    va_end(arguments);
}

}  // namespace krvekkcs
