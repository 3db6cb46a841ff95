// Faults injected into the certificate command, read from the fault file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::sim {

struct OffsetRange {
    std::uint16_t low;
    std::uint16_t high;
    bool Holds(std::uint16_t offset) const { return offset >= low && offset <= high; }
};

struct FaultPlan {
    std::optional<std::uint8_t> unsupported_code;  // answer every certificate command with it
    std::optional<std::uint16_t> upload_refuse_offset;
    std::uint8_t upload_refuse_code = 0xFF;
    std::optional<std::uint16_t> download_refuse_offset;
    std::uint8_t download_refuse_code = 0xFF;
    unsigned busy_count = 0;  // answer 0xC0 this many times
    unsigned delay_ms = 0;    // hold each answer back this long
    // With a range, only upload chunks at offsets within it (both ends
    // included) are held back, and nothing else.
    std::optional<OffsetRange> delay_offsets;
    bool answer_nothing = false;  // hold every answer back far beyond any client's wait
    bool store_anything = false;  // store any complete upload as it is, the probe text included
    // Store a complete upload as usual, but answer the chunk that completed
    // it (and its repeats) without a completion code: an answer lost on the
    // way, after the controller took the certificate.
    bool lose_final_answer = false;
};

inline constexpr unsigned kMaxDelayMs = 60000;
inline constexpr unsigned kMaxBusyCount = 1000000;

// Parses `key=value` lines; blank lines and lines starting with '#' are
// skipped. A line that is malformed, names an unknown key or holds a value out
// of range is skipped and described in `problems`.
FaultPlan ParseFaultPlan(std::string_view text, std::vector<std::string>& problems);

// Keeps the fault file's last content and the busy answers still owed. The
// file is read afresh on every request; when its content changes (or it
// appears or disappears) it is parsed again and the busy count starts over.
class FaultState {
  public:
    explicit FaultState(std::string path) : path_(std::move(path)) {}

    // Reads the file; returns the problems of a newly seen content (empty when
    // the content is unchanged or fine).
    std::vector<std::string> Refresh();
    const FaultPlan& plan() const { return plan_; }
    // True, and one busy answer used up, while busy answers are owed.
    bool TakeBusyAnswer();

  private:
    std::string path_;
    std::optional<std::string> content_;  // nothing: no file
    bool loaded_ = false;
    FaultPlan plan_;
    unsigned busy_left_ = 0;
};

}  // namespace vek::sim
