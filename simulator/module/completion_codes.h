// IPMI completion codes that the certificate command module answers with.
#pragma once

#include <cstdint>

namespace vek::sim {

inline constexpr std::uint8_t kCompletionSuccess = 0x00;
inline constexpr std::uint8_t kCompletionNodeBusy = 0xC0;  // busy fault
inline constexpr std::uint8_t kCompletionRequestLengthInvalid =
    0xC7;  // data bytes do not match the layout
inline constexpr std::uint8_t kCompletionParameterOutOfRange =
    0xC9;  // length, total or offset out of range
inline constexpr std::uint8_t kCompletionDataNotPresent = 0xCB;  // no server certificate to serve
inline constexpr std::uint8_t kCompletionInvalidDataField =
    0xCC;  // bad selector, out-of-order chunk, not a certificate
inline constexpr std::uint8_t kCompletionNotInPresentState =
    0xD5;  // continuation chunk without an upload
inline constexpr std::uint8_t kCompletionUnspecified = 0xFF;  // storing or reading a file failed

}  // namespace vek::sim
