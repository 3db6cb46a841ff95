/*
 * Builds the interface settings from named text values and reads the LAN password from its file. A
 * value that is present but unusable refuses the whole set with a logged reason, rather than
 * falling back to a default. ReadSettings takes its values through a lookup function, so it does
 * not depend on where they are stored. The password file is read separately, by path, when its
 * content is needed.
 */
#include "settings.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "settings_file.h"
#include "vek/descriptor.h"

namespace krvekkcs {
namespace {

// A whole decimal number in [minimum, maximum], nothing else around it.
std::optional<unsigned long> ParseNumber(const char* text, unsigned long minimum,
                                         unsigned long maximum) {
    // strtoul itself would skip leading blanks and accept a sign, turning "-1" into a huge value,
    // so the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
    // strtoul reports overflow through errno but does not clear it on success, so an old error
    // would otherwise look like a new one.
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < minimum || value > maximum) return std::nullopt;
    return value;
}

bool IsEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

// Returns nullopt so that a caller can log and refuse in a single return statement.
std::nullopt_t Refuse(const char* name, const char* why) {
    Log(LOG_ERR, "setting %s refused: %s", name, why);
    return std::nullopt;
}

}  // namespace

std::optional<Settings> ReadSettings(const EnvironmentLookup& lookup) {
    Settings settings;
    const char* interface_name = lookup("KRVEKKCS_INTERFACE");
    // "openipmi" named the Linux driver when other in-band drivers were
    // offered; it is kept for settings written then.
    if (IsEmpty(interface_name) || std::strcmp(interface_name, "inband") == 0 ||
        std::strcmp(interface_name, "openipmi") == 0) {
        settings.interface_kind = InterfaceKind::InBand;
    } else if (std::strcmp(interface_name, "lan") == 0) {
        settings.interface_kind = InterfaceKind::Lan;
    } else {
        return Refuse("KRVEKKCS_INTERFACE", "not inband or lan");
    }
    // In-band use ends here, so a malformed LAN value does no harm while LAN is not selected.
    if (settings.interface_kind != InterfaceKind::Lan) return settings;

    const char* host = lookup("KRVEKKCS_LAN_HOST");
    if (IsEmpty(host)) return Refuse("KRVEKKCS_LAN_HOST", "empty or unset, and lan needs it");
    settings.lan.host = host;
    if (const char* user = lookup("KRVEKKCS_LAN_USER")) settings.lan.user = user;
    if (const char* password_file = lookup("KRVEKKCS_LAN_PASSWORD_FILE"))
        settings.lan.password_file = password_file;
    // An empty value counts as unset and keeps the default suite; the session time-out below is
    // treated the same way.
    if (const char* cipher_suite = lookup("KRVEKKCS_LAN_CIPHER_SUITE"); !IsEmpty(cipher_suite)) {
        // libfreeipmi checks that it supports the suite when the session opens.
        auto value = ParseNumber(cipher_suite, 0, 255);
        if (!value) return Refuse("KRVEKKCS_LAN_CIPHER_SUITE", "not a number from 0 to 255");
        settings.lan.cipher_suite = static_cast<uint8_t>(*value);
    }
    if (const char* timeout = lookup("KRVEKKCS_LAN_SESSION_TIMEOUT_MS"); !IsEmpty(timeout)) {
        auto value = ParseNumber(timeout, kMinLanSessionTimeoutMs, kMaxLanSessionTimeoutMs);
        if (!value)
            return Refuse("KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "not a number from 100 to 600000");
        settings.lan.session_timeout_ms = static_cast<unsigned>(*value);
    }
    return settings;
}

std::optional<Settings> ReadSettingsFromEnvironment() {
    return ReadSettingsFromEnvironmentAndFile(SettingsFilePath());
}

// Returns the first line of the file without its line ending. An empty file or empty first line
// gives an empty password, which is distinct from the nullopt of a failure.
std::optional<std::string> ReadPasswordFile(const std::string& path) {
    const vek::Descriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor.valid()) {
        Log(LOG_ERR, "password file %s cannot be opened: %s", path.c_str(),
            standin_log::ErrnoText(errno).c_str());
        return std::nullopt;
    }
    struct stat status {};
    // Administrators' existing files keep working; the warning says how to mend them.
    if (::fstat(descriptor.get(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        Log(LOG_WARNING, "password file %s is readable by group or others; use mode 0600",
            path.c_str());
    // Read straight into a buffer of our own, with no stdio buffer, so that
    // no copy of the secret is left behind in freed memory.
    char buffer[kPasswordFileReadLimit];
    size_t filled = 0;
    bool failed = false;
    // A read may return less than asked, so this goes on until a newline, a full buffer, end of
    // file or an error. Bytes after the newline may already be in the buffer; they are ignored but
    // wiped with the rest.
    while (filled < sizeof buffer && std::memchr(buffer, '\n', filled) == nullptr) {
        const ssize_t received = ::read(descriptor.get(), buffer + filled, sizeof buffer - filled);
        // A signal interrupted the read before any data came; that is no failure, so it is tried
        // again.
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) failed = true;
        if (received <= 0) break;
        filled += static_cast<size_t>(received);
    }
    const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', filled));
    // A last line without a newline is accepted, ending where the file ends.
    size_t length = newline != nullptr ? static_cast<size_t>(newline - buffer) : filled;
    std::optional<std::string> password;
    // A first line that fills the whole buffer is no password.
    if (!failed && (newline != nullptr || filled < sizeof buffer) &&
        std::memchr(buffer, '\0', length) == nullptr) {
        // Drops the carriage return of a CRLF file: "abc\r\n" has length 4 up to the newline and
        // becomes the 3 characters "abc".
        if (length > 0 && buffer[length - 1] == '\r') --length;
        password.emplace();
        // Reserving the full size first means the assign below never reallocates, which would
        // leave a copy of the secret in freed memory.
        password->reserve(sizeof buffer);
        password->assign(buffer, length);
    } else {
        Log(LOG_ERR, "password file %s refused: %s", path.c_str(),
            failed ? "read error" : "first line too long or holding a NUL byte");
    }
    // Runs on success and refusal alike; unlike a plain memset before return, explicit_bzero is
    // not optimised away.
    explicit_bzero(buffer, sizeof buffer);
    return password;
}

}  // namespace krvekkcs
