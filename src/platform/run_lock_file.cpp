#include "platform/run_lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/file_replacement.h"

namespace vek::platform {

std::string RunLockPathOf(const std::string& bundle_path) {
    return HiddenSiblingOf(bundle_path, ".lock");
}

Descriptor OpenRunLockFile(const std::string& lock_path) {
    return Descriptor(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

void WriteLockHolderPid(int descriptor) {
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // The PID goes over the old one and the file is then cut to its length:
    // emptying the file first would free its block and allocate a new one, a
    // journalled change that costs more than the rest of taking the lock. A
    // reader in between sees the new PID, a line end and perhaps the old
    // text's tail after it, and reads the number only.
    if (pwrite(descriptor, text, static_cast<size_t>(length), 0) == length) {
        const int cut = ftruncate(descriptor, length);
        static_cast<void>(cut);
    }
}

long LockHolderPidIn(int descriptor) {
    char text[24] = {};
    const ssize_t length = pread(descriptor, text, sizeof text - 1, 0);
    if (length <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

}  // namespace vek::platform
