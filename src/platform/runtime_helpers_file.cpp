// Bounds-checked file opening and temporary file naming.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_owner.h"
#include "platform/runtime_helpers.h"

namespace {

using vek::platform::Descriptor;

// mkstemp replaces exactly six X at the end of its template; tmpnam_s needs
// room for them and a terminator.
constexpr uint32_t kUniqueSuffixLength = 6;
constexpr uint32_t kSmallestNameBufferSize = kUniqueSuffixLength + 1;
constexpr char kNamePadding = 't';
constexpr char kUniqueSuffixPlaceholder = 'X';

// Mode of a file that a caller's flags nevertheless create: owner only.
constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;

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
    *descriptor = open(path, flags, kOwnerReadWrite);
    if (*descriptor < 0) return CurrentError();
    return 0;
}

int32_t tmpnam_s(char* buffer, uint32_t size) {
    if (size < kSmallestNameBufferSize || buffer == nullptr) return EINVAL;
    // Template of size - 1 characters: "t..." then the six X that mkstemp
    // replaces, terminated at index size - 1.
    const uint32_t padding_length = size - kSmallestNameBufferSize;
    memset(buffer, kNamePadding, padding_length);
    memset(buffer + padding_length, kUniqueSuffixPlaceholder, kUniqueSuffixLength);
    buffer[size - 1] = '\0';
    // The file stays, so that its name remains taken until the caller uses it.
    const Descriptor descriptor(mkstemp(buffer));
    return descriptor.valid() ? 0 : -1;
}
