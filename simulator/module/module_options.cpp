/*
 * Splits the option text at blanks and turns each key=value word into one field of ModuleOptions.
 * A known key sets two pointers, one to its seen flag and one to its field, so the check for
 * repeats and the assignment are shared by the three keys. The first bad word ends the parse with
 * an error and no options. Whether a store was given can be told only after the last word, so that
 * check follows the loop.
 */
#include "module_options.h"

#include <cctype>

namespace vek::sim {

std::optional<ModuleOptions> ParseModuleOptions(std::string_view text, std::string& error) {
    ModuleOptions options;
    bool seen_store = false;
    bool seen_server = false;
    bool seen_faults = false;
    std::size_t position = 0;
    while (position < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[position]))) {
            ++position;
            continue;
        }
        std::size_t end = position;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        std::string_view word = text.substr(position, end - position);
        position = end;

        // The first '=' splits the word, so store=/a=b gives the path /a=b.
        std::size_t equals = word.find('=');
        if (equals == std::string_view::npos || equals + 1 == word.size()) {
            error = "option without a value: " + std::string(word);
            return std::nullopt;
        }
        std::string_view key = word.substr(0, equals);
        std::string value(word.substr(equals + 1));
        bool* seen = nullptr;
        std::string* target = nullptr;
        if (key == "store") {
            seen = &seen_store;
            target = &options.store_path;
        } else if (key == "server_cert") {
            seen = &seen_server;
            target = &options.server_cert_path;
        } else if (key == "faults") {
            seen = &seen_faults;
            target = &options.fault_path;
        } else {
            error = "unknown option: " + std::string(key);
            return std::nullopt;
        }
        if (*seen) {
            error = "option given twice: " + std::string(key);
            return std::nullopt;
        }
        *seen = true;
        *target = std::move(value);
    }
    if (!seen_store) {
        error = "missing option store=PATH";
        return std::nullopt;
    }
    return options;
}

}  // namespace vek::sim
