// Assembling the chunks of a client certificate upload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vek::sim {

inline constexpr std::size_t kMaxUploadChunk = 25;

struct UploadChunk {
    std::uint16_t total_length;
    std::uint16_t offset;
    std::string_view bytes;
};

struct UploadAnswer {
    std::uint8_t completion_code;
    std::uint16_t received;  // bytes of the upload held after this chunk
    std::uint16_t total_length;
    bool repeat = false;  // the last accepted chunk again: answered as before, without effect
};

// One upload at a time. A chunk at offset 0 starts a new one with its total;
// the others must follow in order with the same total. The last accepted
// chunk may arrive again and gets the answer it got before, without effect:
// ipmi_sim passes a client's retransmissions on, and a client that re-sends
// over a new session sends the same chunk again, so a chunk is neither added
// nor the certificate stored twice. When the text is complete, `finish`
// decides the completion code of the last chunk.
class UploadAssembly {
  public:
    using Finisher = std::function<std::uint8_t(const std::string& text)>;

    explicit UploadAssembly(Finisher finish) : finish_(std::move(finish)) {}

    UploadAnswer Accept(const UploadChunk& chunk);

  private:
    struct LastChunk {
        std::uint16_t total_length;
        std::uint16_t offset;
        std::string bytes;
        UploadAnswer answer;
    };

    Finisher finish_;
    bool in_progress_ = false;
    std::uint16_t total_length_ = 0;
    std::string text_;
    std::optional<LastChunk> last_;
};

}  // namespace vek::sim
