/*
 * Decides which host and port --verify connects to. ChooseEndpoint tries the command line option,
 * the environment variable, the settings file and finally the controller's LAN address, and stops
 * at the first that gives a value. Text from the first three goes through ParseHostAndPort; a
 * malformed value ends the search with a reason and does not fall through, so a typing error
 * cannot silently lead to another host.
 */
#include "status/verify_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/capped_file_read.h"
#include "platform/system_log.h"
#include "transfer/controller_lan_address.h"

namespace vek::status {
namespace {

// 65536 bytes; a larger settings file is refused as a whole, not cut off.
constexpr size_t kMostSettingsBytes = size_t{64} * 1024;

// Strips blanks and tabs only. Text made up of nothing else gives an empty string.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Colons pass, because IPv6 addresses need them. The cast matters where char is signed: a byte
// above 0x7F would be negative and fail the comparison with a blank.
bool IsPlainHost(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > ' ' && byte != 0x7F && c != '/' && c != '[' && c != ']' && c != '@';
    });
}

bool ParsePort(const std::string& text, std::uint16_t* port) {
    // At most five digits keeps the value at 99999 or below, so strtoul cannot overflow. Checking
    // for digits first also rules out the signs and leading blanks strtoul would accept.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

// On failure *reason is set and nothing is returned. Without a port in the text, the port stays as
// HostAndPort initialises it.
std::optional<HostAndPort> ParseHostAndPort(const std::string& text, std::string* reason) {
    HostAndPort endpoint;
    std::string port_text;
    bool has_port = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // After the bracket only the end of the text or a colon may follow, so "[::1]x" is refused
        // here. "[::1]:" passes and fails later, on its empty port.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            *reason = "'" + text + "' is not [ADDRESS] or [ADDRESS]:PORT";
            return std::nullopt;
        }
        endpoint.host = text.substr(1, close - 1);
        has_port = close + 1 < text.size();
        if (has_port) port_text = text.substr(close + 2);
    } else if (text.find(':') != text.rfind(':')) {
        // Two or more colons without brackets are all taken as address, so "::1:443" is a host and
        // not a port 443. A port after an IPv6 address needs the brackets.
        endpoint.host = text;  // a bare IPv6 address
    } else {
        const auto colon = text.find(':');
        endpoint.host = text.substr(0, colon);
        has_port = colon != std::string::npos;
        if (has_port) port_text = text.substr(colon + 1);
    }
    if (!IsPlainHost(endpoint.host)) {
        *reason = "'" + text + "' does not name a host";
        return std::nullopt;
    }
    if (has_port && !ParsePort(port_text, &endpoint.port)) {
        *reason = "'" + text + "' has no port of 1 to 65535 after the colon";
        return std::nullopt;
    }
    return endpoint;
}

// Puts back the brackets that parsing removed: host "::1" with port 443 gives "[::1]:443", which
// ParseHostAndPort reads as the same pair.
std::string EndpointText(const HostAndPort& endpoint) {
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

// The last endpoint line wins, and an empty value clears an earlier one. A true result with an
// empty *endpoint means nothing is set. Any other key refuses the file.
bool EndpointSetting(const std::string& text, std::string* endpoint, std::string* reason) {
    endpoint->clear();
    std::string line;
    size_t begin = 0;
    int number = 0;
    while (begin < text.size()) {
        // LF, CRLF and CR line ends alike.
        size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        line = text.substr(begin, end - begin);
        // CRLF is skipped as one line end so that it does not count as two lines. In "a\r\nb" the
        // end is 1 and the next line begins at 3.
        begin =
            end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);
        // Counted before blank and comment lines are skipped, so the number in the reason matches
        // what an editor shows.
        ++number;
        const std::string content = Trimmed(line);
        if (content.empty() || content[0] == '#') continue;
        const auto equals = content.find('=');
        if (equals == std::string::npos || Trimmed(content.substr(0, equals)) != "endpoint") {
            *reason = "line " + std::to_string(number) + " is not endpoint=HOST[:PORT]";
            return false;
        }
        *endpoint = Trimmed(content.substr(equals + 1));
    }
    return true;
}

EndpointChoice ChooseEndpoint(const std::string& option, const std::string& settings_path) {
    EndpointChoice choice;
    // The source is recorded before parsing, so a refused value can be reported with where it came
    // from.
    const auto parsed = [&](const std::string& text, std::string source) {
        choice.source = std::move(source);
        std::string reason;
        choice.endpoint = ParseHostAndPort(text, &reason);
        if (!choice.endpoint) choice.reason = "the endpoint from " + choice.source + ": " + reason;
        return choice;
    };
    if (!option.empty()) return parsed(option, "--endpoint");
    const char* variable = std::getenv(kEndpointVariable);
    // A variable that is set but empty counts as not set.
    if (variable != nullptr && *variable != '\0') return parsed(variable, kEndpointVariable);

    using vek::platform::CappedReadState;
    const vek::platform::CappedRead file =
        vek::platform::ReadCappedFile(settings_path, kMostSettingsBytes);
    switch (file.state) {
        case CappedReadState::kRead: {
            std::string endpoint;
            std::string reason;
            if (!EndpointSetting(file.bytes, &endpoint, &reason)) {
                choice.reason = "the settings file " + settings_path + " is refused: " + reason;
                return choice;
            }
            // A file that sets no endpoint is treated like a missing one, and the search goes on
            // to the LAN address. The other file states end it.
            if (!endpoint.empty()) return parsed(endpoint, settings_path);
            break;
        }
        case CappedReadState::kMissing:
            break;
        case CappedReadState::kNotRegular:
            choice.reason = "the settings file " + settings_path + " is not a regular file";
            return choice;
        case CappedReadState::kTooLarge:
            choice.reason = "the settings file " + settings_path + " is larger than " +
                            std::to_string(kMostSettingsBytes) + " bytes";
            return choice;
        case CappedReadState::kCannotOpen:
        case CappedReadState::kCannotRead:
            choice.reason = "cannot read the settings file " + settings_path + ": " +
                            vek::platform::ErrnoText(file.error).c_str();
            return choice;
    }

    choice.source = "the controller's LAN address";
    std::string reason;
    const std::optional<std::string> address = vek::transfer::ControllerLanAddress(&reason);
    if (!address) {
        choice.reason = "no endpoint given and the controller's LAN address is unknown: " + reason;
        return choice;
    }
    // The address found needs no parsing and is paired with the default TLS port.
    choice.endpoint = HostAndPort{*address, kDefaultTlsPort};
    return choice;
}

}  // namespace vek::status
