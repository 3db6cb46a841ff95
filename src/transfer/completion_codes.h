// The names of IPMI completion codes, for log lines: the generic codes of
// IPMI 2.0 (0xC0 to 0xD6 and 0xFF) by name, the other ranges by their kind.
#pragma once

#include <cstdint>
#include <string>

namespace vek::transfer {

// "Invalid data field in request" and the like.
const char* CompletionCodeName(uint8_t completion_code);

// "0xCC (Invalid data field in request)".
std::string CompletionCodeText(uint8_t completion_code);

}  // namespace vek::transfer
