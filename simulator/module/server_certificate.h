// Serving the controller's server certificate in chunks.
#pragma once

#include <cstdint>
#include <string>

namespace vek::sim {

inline constexpr std::uint16_t kMaxDownloadChunk = 27;

struct DownloadAnswer {
    std::uint8_t completion_code;
    std::uint16_t total_length;  // the certificate's length, 0xFFFF when longer
    std::string chunk;           // at most the length asked for, empty at or past the end
};

// Reads the certificate file afresh and answers a request for up to
// `asked_length` bytes (1 to 27) at `offset`. A certificate longer than 65535
// bytes is served as it is, so a client sees chunks that run past the range
// of its 16-bit offset.
DownloadAnswer AnswerDownload(const std::string& certificate_path, std::uint16_t offset,
                              std::uint16_t asked_length);

}  // namespace vek::sim
