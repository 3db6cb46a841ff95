#include "config/tls_capability_reading.h"

#include <strings.h>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/agent_ini_path.h"
#include "platform/system_log.h"

namespace vek::config {
namespace {

constexpr const char* kSection = "Tavik TLS Capability";
constexpr const char* kKey = "TLSCapable";
constexpr std::streamsize kMostIniBytes = std::streamsize{1024} * 1024;

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool SameName(const std::string& left, const char* right) {
    return strcasecmp(left.c_str(), right) == 0;
}

}  // namespace

std::optional<std::string> TlsCapabilityIn(const std::string& ini_text) {
    std::istringstream lines(ini_text);
    std::string line;
    bool in_section = false;
    bool first_line = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A UTF-8 byte order mark may open the file.
        if (first_line && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first_line = false;
        const std::string content = Trimmed(line);
        if (content.empty() || content[0] == ';' || content[0] == '#') continue;
        if (content[0] == '[') {
            const auto end = content.find(']');
            in_section =
                end != std::string::npos && SameName(Trimmed(content.substr(1, end - 1)), kSection);
            continue;
        }
        const auto equals = line.find('=');
        if (!in_section || equals == std::string::npos) continue;
        if (!SameName(Trimmed(line.substr(0, equals)), kKey)) continue;
        const std::string value = line.substr(equals + 1);
        const auto start = value.find_first_not_of(" \t");
        return start == std::string::npos ? std::string() : value.substr(start);
    }
    return std::nullopt;
}

TlsCapabilityReading ReadTlsCapability() {
    TlsCapabilityReading reading;
    int32_t library_status = 0;
    if (AgentIniPath(&reading.ini_path, &library_status) != AgentIniLookup::kFound) {
        reading.ini_path.clear();
        reading.reason =
            "the agent's directory is unknown (status " + std::to_string(library_status) + ")";
        return reading;
    }
    std::ifstream file(reading.ini_path, std::ios::binary);
    if (!file) {
        reading.reason =
            "cannot open " + reading.ini_path + ": " + vek::platform::ErrnoText(errno).c_str();
        return reading;
    }
    std::string text(static_cast<size_t>(kMostIniBytes) + 1, '\0');
    file.read(text.data(), kMostIniBytes + 1);
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > static_cast<size_t>(kMostIniBytes)) {
        reading.reason = reading.ini_path + " is larger than an INI file of the agent can be";
        return reading;
    }
    reading.value = TlsCapabilityIn(text);
    if (!reading.value) reading.reason = std::string(kKey) + " is not set in " + reading.ini_path;
    return reading;
}

}  // namespace vek::config
