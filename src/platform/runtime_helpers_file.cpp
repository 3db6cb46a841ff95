// Bounds-checked file opening and temporary file naming.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/runtime_helpers.h"

namespace {

// A failed call always reports a fault, even if the C library left errno 0.
int32_t CurrentError() {
    return errno != 0 ? errno : EINVAL;
}

}  // namespace

int32_t fopen_s(FILE** stream, const char* path, const char* mode) {
    if (path == nullptr || stream == nullptr || mode == nullptr) return EINVAL;
    errno = 0;
    *stream = fopen(path, mode);
    if (*stream == nullptr) return CurrentError();
    return 0;
}

int32_t _sopen_s(int* descriptor, const char* path, int flags) {
    if (path == nullptr || descriptor == nullptr) return EINVAL;
    // Creating files is outside this member's contract, but should a caller
    // pass O_CREAT or O_TMPFILE anyway, the file is made readable and
    // writable by its owner only instead of with whatever mode happens to be
    // on the stack.
    errno = 0;
    *descriptor = open(path, flags, 0600);
    if (*descriptor < 0) return CurrentError();
    return 0;
}

int32_t tmpnam_s(char* buffer, uint32_t size) {
    if (size < 7 || buffer == nullptr) return EINVAL;
    // Template of size - 1 characters: "t..." then the six X that mkstemp
    // replaces, terminated at index size - 1.
    memset(buffer, 't', size - 7);
    memset(buffer + (size - 7), 'X', 6);
    buffer[size - 1] = '\0';
    const int descriptor = mkstemp(buffer);
    if (descriptor < 0) return -1;
    // The file stays, so that its name remains taken until the caller uses it.
    close(descriptor);
    return 0;
}
