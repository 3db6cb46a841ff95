#include "crypto_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vek/descriptor.h"

namespace krvekkcs {
namespace {

constexpr const char* kFipsFlagPath = "/proc/sys/crypto/fips_enabled";

}  // namespace

bool CryptoLibraryCanStart(std::string& reason) {
    const vek::Descriptor flag(::open(kFipsFlagPath, O_RDONLY | O_CLOEXEC));
    if (flag.valid()) return true;
    const int error = errno;
    // libgcrypt's own rule: no file, no permission, or no /proc at all is fine.
    if (error == ENOENT || error == EACCES || ::access("/proc/version", F_OK) != 0) return true;
    reason = std::string("reading ") + kFipsFlagPath + " failed: " + std::strerror(error);
    return false;
}

}  // namespace krvekkcs
