/*
 * Stores one text value under the TLS capability key of the agent's INI file and reports the
 * outcome as a status, a path and a reason. WriteTlsCapableFlag does the work without logging, so
 * the provisioning run can call it and word the result itself. UpdateConfigToPersistentStore wraps
 * it for outside callers, turning the result into one log line and a plain status.
 */
#include "config/tls_capability_flag.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/agent_ini_path.h"
#include "config/tls_capability.h"
#include "platform/host_support_library.h"
#include "platform/system_log.h"

namespace vek::config {

TlsFlagWrite WriteTlsCapableFlag(const char* value) {
    using vek::platform::ErrnoText;
    // The status starts at -1, so the early returns below need to fill in only the reason.
    TlsFlagWrite write;
    if (value == nullptr) {
        write.reason = "no value";
        return write;
    }
    int32_t lookup = 0;
    switch (AgentIniPath(&write.path, &lookup)) {
        case AgentIniLookup::kFound:
            break;
        case AgentIniLookup::kNoMemory:
            write.reason = "no memory for the agent's directory";
            return write;
        case AgentIniLookup::kUnknownDirectory:
            write.reason = "the agent's directory is unknown: status " + std::to_string(lookup) +
                           ", " + ErrnoText(errno).c_str();
            return write;
    }
    // The same limit as the status program reads: a larger file is not the
    // agent's, and is left as it is.
    struct stat status {};
    // A failed stat passes this check, so a missing file still reaches the writer, which is given
    // kIniFlagCreateFile. A file of exactly kMostIniBytes is still edited.
    if (::stat(write.path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > kMostIniBytes) {
        write.reason = write.path + " is larger than " + std::to_string(kMostIniMebibytes) +
                       " MiB; not edited";
        return write;
    }
    // A stat that failed above leaves its own errno, such as ENOENT for a missing file; without
    // the reset that could show up in the reason below.
    errno = 0;
    // The length counts the closing NUL, so the value "1" is passed with length 2.
    write.status = HXWriteINIPathFileValue(kTlsCapabilitySection, kTlsCapableKey, kIniValueTypeText,
                                           value, static_cast<uint32_t>(std::strlen(value) + 1),
                                           write.path.c_str(), kIniFlagCreateFile);
    if (write.status != 0) {
        write.reason = write.path + ": status " + std::to_string(write.status) + ", " +
                       ErrnoText(errno).c_str();
    }
    return write;
}

}  // namespace vek::config

VEK_EXPORT int32_t UpdateConfigToPersistentStore(const char* value) {
    using vek::platform::LogEvent;
    // Null returns here without a log line.
    if (value == nullptr) return -1;
    const vek::config::TlsFlagWrite write = vek::config::WriteTlsCapableFlag(value);
    if (write.status == 0) {
        LogEvent(LOG_INFO, "TLSCapable set to %s in %s", value, write.path.c_str());
    } else {
        LogEvent(LOG_ERR, "TLSCapable not set: %s", write.reason.c_str());
    }
    return write.status;
}
