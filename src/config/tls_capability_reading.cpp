/*
 * Looks up the TLS capability key in the agent's INI file and, when there is no value, says why.
 * ReadTlsCapability finds the path, reads the file up to a size limit and hands its text to
 * TlsCapabilityIn, which touches no file and scans line by line until the key turns up in its
 * section. Each early return leaves the value unset and a reason filled in.
 */
#include "config/tls_capability_reading.h"

#include <strings.h>
#include <cstddef>
#include <string_view>

#include "config/agent_ini_path.h"
#include "config/tls_capability.h"
#include "platform/capped_file_read.h"
#include "platform/system_log.h"

namespace vek::config {
namespace {

// Strips spaces and tabs only. Text made of nothing else returns early, because there is no first
// or last character to cut between.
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
    // The line ends as the host support library reads them: in a file whose
    // first line ends with a CR alone every CR alone ends a line; otherwise
    // lines end at LF, and a CR just before the LF belongs to the line end.
    const std::size_t first_end = ini_text.find_first_of("\r\n");
    // The first line end decides for the whole text: "a\rb\n" is split at CR, "a\r\nb" at LF. A
    // text whose first CR is its last character also counts as CR-only.
    const bool cr_only = first_end != std::string::npos && ini_text[first_end] == '\r' &&
                         (first_end + 1 >= ini_text.size() || ini_text[first_end + 1] != '\n');
    const char terminator = cr_only ? '\r' : '\n';
    const std::string_view text(ini_text);
    bool in_section = false;
    bool first_line = true;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t line_end = text.find(terminator, begin);
        if (line_end == std::string_view::npos) line_end = text.size();
        std::string line(text.substr(begin, line_end - begin));
        // Without a final terminator line_end is the text's size, so begin moves past it and the
        // loop ends after this line.
        begin = line_end + 1;
        if (!cr_only && !line.empty() && line.back() == '\r') line.pop_back();
        // A UTF-8 byte order mark may open the file.
        if (first_line && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        // Cleared before any continue below, so a byte order mark is dropped from the first line
        // only, even if that line is a comment.
        first_line = false;
        const std::string content = Trimmed(line);
        if (content.empty() || content[0] == ';' || content[0] == '#') continue;
        if (content[0] == '[') {
            const auto end = content.find(']');
            // For "[ab]" end is 3 and the name is the 2 characters from index 1. A header without
            // ']' matches no section, so the keys after it are skipped; text after ']' is ignored.
            in_section = end != std::string::npos &&
                         SameName(Trimmed(content.substr(1, end - 1)), kTlsCapabilitySection);
            continue;
        }
        // Searches the untrimmed line, so blanks at the end of the value survive. The first '='
        // splits: "k=a=b" gives the value "a=b".
        const auto equals = line.find('=');
        if (!in_section || equals == std::string::npos) continue;
        if (!SameName(Trimmed(line.substr(0, equals)), kTlsCapableKey)) continue;
        const std::string value = line.substr(equals + 1);
        const auto start = value.find_first_not_of(" \t");
        // A key with nothing but blanks after '=' yields an empty string, which callers can tell
        // from nullopt, the answer for a key that was not found.
        return start == std::string::npos ? std::string() : value.substr(start);
    }
    return std::nullopt;
}

TlsCapabilityReading ReadTlsCapability() {
    TlsCapabilityReading reading;
    int32_t library_status = 0;
    if (AgentIniPath(&reading.ini_path, &library_status) != AgentIniLookup::kFound) {
        // An empty path is how the caller sees that the directory is unknown, so whatever the
        // lookup left there is dropped.
        reading.ini_path.clear();
        reading.reason =
            "the agent's directory is unknown (status " + std::to_string(library_status) + ")";
        return reading;
    }
    using vek::platform::CappedReadState;
    const vek::platform::CappedRead file =
        vek::platform::ReadCappedFile(reading.ini_path, kMostIniBytes);
    switch (file.state) {
        case CappedReadState::kRead:
            break;
        case CappedReadState::kTooLarge:
            reading.reason = reading.ini_path + " is larger than " +
                             std::to_string(kMostIniMebibytes) + " MiB, more than the tool edits";
            return reading;
        case CappedReadState::kNotRegular:
            reading.reason = reading.ini_path + " is not a regular file";
            return reading;
        case CappedReadState::kMissing:
        case CappedReadState::kCannotOpen:
            reading.reason = "cannot open " + reading.ini_path + ": " +
                             vek::platform::ErrnoText(file.error).c_str();
            return reading;
        case CappedReadState::kCannotRead:
            reading.reason = "cannot read " + reading.ini_path + ": " +
                             vek::platform::ErrnoText(file.error).c_str();
            return reading;
    }
    const std::string& text = file.bytes;
    reading.value = TlsCapabilityIn(text);
    // Tests whether the key was found, not whether its value has text: an empty value counts as
    // set and gets no reason.
    if (!reading.value)
        reading.reason = std::string(kTlsCapableKey) + " is not set in " + reading.ini_path;
    return reading;
}

}  // namespace vek::config
