/*
 * Turns KEY=VALUE text into a map and layers the process environment over it for ReadSettings,
 * which does the parsing of values. Control runs from ReadSettingsFromEnvironmentAndFile through
 * ReadSettingsFile and ReadWhole, then into the lookup that EnvironmentOverFile builds over the
 * finished map. A missing file yields an empty map, while a file that is refused ends the whole
 * read with nullopt after Refuse has logged why.
 */
#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "log.h"

namespace krvekkcs {
namespace {

// The settings a file may hold: the library's own variables, nothing else.
constexpr std::array<std::string_view, 6> kKnownNames = {
    "KRVEKKCS_INTERFACE",         "KRVEKKCS_LAN_HOST",         "KRVEKKCS_LAN_USER",
    "KRVEKKCS_LAN_PASSWORD_FILE", "KRVEKKCS_LAN_CIPHER_SUITE", "KRVEKKCS_LAN_SESSION_TIMEOUT_MS",
};

bool IsKnownName(std::string_view name) {
    return std::any_of(kKnownNames.begin(), kKnownNames.end(),
                       [name](std::string_view known) { return name == known; });
}

// Returns a view into the caller's text, so that text must outlive the result. The trailing \r is
// cut for files with \r\n line endings.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Owns a descriptor for the length of one read.
class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    // A copy would close the same descriptor number twice, perhaps after it had been reused for
    // another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// std::nullopt_t converts to either optional type used here, so one return statement can log and
// fail.
std::nullopt_t Refuse(const std::string& path, const std::string& why) {
    Log(LOG_ERR, "settings file %s refused: %s", path.c_str(), why.c_str());
    return std::nullopt;
}

std::optional<std::string> ReadWhole(const std::string& path, bool& missing) {
    missing = false;
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link; links among the
    // parent directories are still followed.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            missing = true;
            return std::nullopt;
        }
        return Refuse(path, "cannot be opened: " + standin_log::ErrnoText(errno));
    }
    struct stat status {};
    // Examining the open descriptor, not the path, ties the checks to the file that is read even
    // if the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0)
        return Refuse(path, "cannot be examined: " + standin_log::ErrnoText(errno));
    if (!S_ISREG(status.st_mode)) return Refuse(path, "not a regular file");
    // Whoever may write it could point the library at another controller.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Refuse(path, "writable by group or others; use mode 0644 or 0600");
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t received = ::read(file.get(), buffer, sizeof buffer);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) return Refuse(path, "read error: " + standin_log::ErrnoText(errno));
        if (received == 0) break;
        content.append(buffer, static_cast<size_t>(received));
        // Tested after each chunk, so memory stays within one buffer of the limit; exactly 65536
        // bytes still pass.
        if (content.size() > kSettingsFileReadLimit)
            return Refuse(path, "larger than " + std::to_string(kSettingsFileReadLimit) + " bytes");
    }
    return content;
}

}  // namespace

std::optional<SettingsFileValues> ReadSettingsFile(const std::string& path) {
    bool missing = false;
    const auto content = ReadWhole(path, missing);
    // Must precede the next test, because content is empty for a missing file too.
    if (missing) return SettingsFileValues{};
    if (!content) return std::nullopt;
    SettingsFileValues values;
    std::string_view rest = *content;
    for (unsigned line_number = 1; !rest.empty(); ++line_number) {
        const auto end = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A # counts only at the start: KEY=a # b has the value "a # b".
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        const std::string where = "line " + std::to_string(line_number);
        if (equals == std::string_view::npos) return Refuse(path, where + " is not KEY=VALUE");
        const std::string name(Trim(line.substr(0, equals)));
        if (!IsKnownName(name)) {
            std::string reason = where;
            reason.append(": unknown setting '").append(name).append("'");
            return Refuse(path, reason);
        }
        // The lookup hands values out through c_str(), where a NUL would silently cut them short.
        if (line.find('\0') != std::string_view::npos)
            return Refuse(path, where + " holds a NUL byte");
        // When a key is repeated, the last line wins.
        values[name] = std::string(Trim(line.substr(equals + 1)));
    }
    return values;
}

EnvironmentLookup EnvironmentOverFile(const SettingsFileValues& values) {
    return [&values](const char* name) -> const char* {
        const char* from_environment = std::getenv(name);
        if (from_environment != nullptr && *from_environment != '\0') return from_environment;
        const auto found = values.find(name);
        // With no file entry this keeps null (unset) and empty (set but blank) apart for
        // ReadSettings.
        return found == values.end() ? from_environment : found->second.c_str();
    };
}

std::optional<Settings> ReadSettingsFromEnvironmentAndFile(const std::string& path) {
    const auto values = ReadSettingsFile(path);
    if (!values) return std::nullopt;
    return ReadSettings(EnvironmentOverFile(*values));
}

}  // namespace krvekkcs
