// Checking an uploaded text and keeping it as the controller's client certificate.
#pragma once

#include <string>
#include <string_view>

namespace vek::sim {

// True when `text` consists of one or more PEM certificates and nothing else
// but white space between and around them, each of which OpenSSL decodes.
bool IsPemCertificateText(std::string_view text);

// Writes `text` to a temporary file beside `path` and renames it over `path`,
// so that a reader sees the old certificate or the new one, never a part.
// On failure nothing is left behind and `error` says why.
bool StoreAtomically(const std::string& path, std::string_view text, std::string& error);

}  // namespace vek::sim
