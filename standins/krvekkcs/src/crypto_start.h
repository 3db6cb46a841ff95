// Whether libgcrypt, which libfreeipmi starts for a LAN 2.0 session, can
// start in this process. At its start libgcrypt reads
// /proc/sys/crypto/fips_enabled and calls abort() when that read fails for a
// reason other than a missing or forbidden file (a full disk, an I/O error,
// a descriptor limit): the caller's process would die with SIGABRT in the
// middle of a command. The same read first, here, turns that into a command
// that did not complete.
#pragma once

#include <string>

namespace krvekkcs {

// True when libgcrypt's start-up read would not abort; else false, and
// `reason` names the file and the errno.
bool CryptoLibraryCanStart(std::string& reason);

}  // namespace krvekkcs
