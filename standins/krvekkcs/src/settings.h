// Which interface reaches the controller, and the LAN 2.0 settings, read from
// the environment when a session is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace krvekkcs {

enum class InterfaceKind {
    InBand,  // the Linux IPMI driver's device node ("inband", or its older name "openipmi")
    Lan,     // LAN 2.0 (RMCP+) session to a remote controller
};

inline constexpr uint8_t kDefaultCipherSuite = 3;
inline constexpr unsigned kDefaultLanSessionTimeoutMs = 20000;
inline constexpr unsigned kMinLanSessionTimeoutMs = 100;
inline constexpr unsigned kMaxLanSessionTimeoutMs = 600000;

struct LanSettings {
    std::string host;           // "host" or "host:port"
    std::string user;           // empty: the anonymous (null) user
    std::string password_file;  // empty: no password
    uint8_t cipher_suite = kDefaultCipherSuite;
    unsigned session_timeout_ms = kDefaultLanSessionTimeoutMs;
};

struct Settings {
    InterfaceKind interface_kind = InterfaceKind::InBand;
    LanSettings lan;
};

// Looks up one environment variable; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The settings, or nothing when a value is malformed (an unknown interface,
// LAN without a host, a cipher suite or time-out that is not a number in
// range); the reason then goes to the system log.
std::optional<Settings> ReadSettings(const EnvironmentLookup& lookup);
// The environment over the settings file (settings_file.h).
std::optional<Settings> ReadSettingsFromEnvironment();

// The first line of `path` without its line ending (\n or \r\n), or nothing
// when the file cannot be read or the line holds a NUL byte or is 1024 bytes
// or longer. A file that group or others may read is still used, with a
// warning in the system log.
inline constexpr size_t kPasswordFileReadLimit = 1024;
std::optional<std::string> ReadPasswordFile(const std::string& path);

}  // namespace krvekkcs
