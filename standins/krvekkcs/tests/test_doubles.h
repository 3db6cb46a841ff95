// A clock that only moves when told to, and a transport that plays back
// scripted exchange results: the retry loop's timing rules are checked
// without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "exchange.h"
#include "retry_policy.h"

namespace krvekkcs::test {

class FakeClock final : public RetryClock {
  public:
    std::chrono::steady_clock::time_point Now() override { return now_; }
    void Pause(std::chrono::milliseconds duration) override {
        pauses.push_back(duration);
        now_ += duration;
    }
    void Advance(std::chrono::milliseconds duration) { now_ += duration; }
    std::chrono::milliseconds Elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            now_ - std::chrono::steady_clock::time_point{});
    }

    std::vector<std::chrono::milliseconds> pauses;

  private:
    std::chrono::steady_clock::time_point now_{};
};

// A completed exchange: command echo, completion code, then `data`.
inline ExchangeResult Answer(uint8_t command, uint8_t completion_code,
                             std::initializer_list<uint8_t> data = {}) {
    ExchangeResult result;
    result.status = ExchangeStatus::Completed;
    result.raw[0] = command;
    result.raw[1] = completion_code;
    size_t length = 2;
    for (uint8_t byte : data) result.raw[length++] = byte;
    result.raw_length = length;
    return result;
}

inline ExchangeResult NoAnswer(ExchangeStatus status) {
    ExchangeResult result;
    result.status = status;
    return result;
}

// Hands out the scripted results in order, repeating the last one; each
// exchange may move the fake clock on, as a slow controller would.
class ScriptedTransport final : public Transport {
  public:
    explicit ScriptedTransport(std::vector<ExchangeResult> script, FakeClock* clock = nullptr,
                               std::chrono::milliseconds duration = {})
        : script_(std::move(script)), clock_(clock), duration_(duration) {}

    ExchangeResult Exchange(const CommandRequest& request,
                            std::chrono::milliseconds time_left) override {
        requests.push_back(request);
        times_left.push_back(time_left);
        if (clock_ != nullptr) clock_->Advance(duration_);
        const size_t index = std::min(requests.size() - 1, script_.size() - 1);
        return script_[index];
    }

    std::vector<CommandRequest> requests;
    std::vector<std::chrono::milliseconds> times_left;  // of each try's window

  private:
    std::vector<ExchangeResult> script_;
    FakeClock* clock_;
    std::chrono::milliseconds duration_;
};

}  // namespace krvekkcs::test
