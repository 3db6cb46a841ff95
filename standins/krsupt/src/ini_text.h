// Editing INI text in memory, keeping every byte that the edit does not touch.
#pragma once

#include <string>
#include <string_view>

namespace krsupt {

// The text with `key` in `section` set to `value` (syntax and placement as
// described for HXWriteINIPathFileValue). The names and the value must already
// be valid: no line breaks, no ']' in the section, no '=' in the key.
std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace krsupt
