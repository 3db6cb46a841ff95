// The options string that ipmi_sim's `loadlib` hands to the module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vek::sim {

struct ModuleOptions {
    std::string store_path;        // where an accepted client certificate is stored
    std::string server_cert_path;  // certificate served for download; empty: none
    std::string fault_path;        // fault file; empty: no faults
};

// Parses blank-separated key=value words: store=PATH (required),
// server_cert=PATH, faults=PATH. Unknown keys, repeated keys, words without
// '=' and empty values are refused; `error` then says why.
std::optional<ModuleOptions> ParseModuleOptions(std::string_view text, std::string& error);

}  // namespace vek::sim
