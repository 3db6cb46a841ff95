// Command data of the OEM certificate command (network function 0x30, command
// 0xDB) as the tool sends it, for tests that talk to the library or the
// simulated controller directly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

namespace vek::test {

// Command data of one upload chunk of the certificate command: direction 0x00,
// client certificate 0x01, total, chunk length and offset (16-bit, low byte
// first), then the chunk.
inline std::vector<std::uint8_t> UploadChunkData(std::uint16_t total_length, std::uint16_t offset,
                                                 std::string_view chunk) {
    const auto chunk_length = static_cast<std::uint16_t>(chunk.size());
    const std::uint8_t header[] = {0x00,
                                   0x01,
                                   static_cast<std::uint8_t>(total_length & 0xFF),
                                   static_cast<std::uint8_t>(total_length >> 8),
                                   static_cast<std::uint8_t>(chunk_length & 0xFF),
                                   static_cast<std::uint8_t>(chunk_length >> 8),
                                   static_cast<std::uint8_t>(offset & 0xFF),
                                   static_cast<std::uint8_t>(offset >> 8)};
    // Sized once and filled: growing an initialised vector by insert() makes
    // GCC 12 at -O3 warn (-Warray-bounds) about its own copy.
    std::vector<std::uint8_t> data(sizeof header + chunk.size());
    std::copy(std::begin(header), std::end(header), data.begin());
    std::copy(chunk.begin(), chunk.end(), data.begin() + sizeof header);
    return data;
}

// Command data of one download request: direction 0x01, server certificate
// 0x00, total 0, chunk length 27 and the offset (16-bit, low byte first).
inline std::vector<std::uint8_t> DownloadRequestData(std::uint16_t offset) {
    return {0x01,
            0x00,
            0x00,
            0x00,
            0x1B,
            0x00,
            static_cast<std::uint8_t>(offset & 0xFF),
            static_cast<std::uint8_t>(offset >> 8)};
}

}  // namespace vek::test
