// A scripted controller for the download's unit tests: it answers each
// KRHIPMCommand of the scripted IPMI library from a list (or a rule) of
// answers, serving consecutive bytes of a made-up certificate, and a fixture
// that runs the download into a scratch file.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_support_library.h"
#include "support/scripted_ipmi_library.h"
#include "testkit/scratch_directory.h"
#include "transfer/transfer.h"

namespace vek::test {

struct ScriptedAnswer {
    uint16_t status = 1;  // 0: the exchange did not complete
    uint8_t completion_code = 0;
    uint16_t chunk_length = 0;  // as written into data bytes 5-6
};

inline ScriptedAnswer Chunk(uint16_t length) {
    return {1, 0, length};
}
inline ScriptedAnswer Code(uint8_t completion_code) {
    return {1, completion_code, 0};
}
inline ScriptedAnswer NoExchange() {
    return {0, 0, 0};
}

// Byte `position` of the made-up certificate; no short period, so a chunk put
// at the wrong place shows.
inline uint8_t CertificateByte(size_t position) {
    return static_cast<uint8_t>(position * 131 + (position >> 8) * 7 + 1);
}

inline std::string CertificateBytes(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(CertificateByte(i));
    return bytes;
}

class ScriptedController {
  public:
    using Rule = std::function<ScriptedAnswer(size_t call_index)>;

    explicit ScriptedController(Rule rule) : rule_(std::move(rule)) {}
    explicit ScriptedController(std::vector<ScriptedAnswer> script)
        : rule_([script = std::move(script)](size_t index) {
              if (index < script.size()) return script[index];
              ADD_FAILURE() << "request " << index << " is beyond the script";
              return NoExchange();
          }) {}

    // Answers through the scripted IPMI library from now on.
    void Install() {
        SetResponder([this](IpmiCommandRecord& record, size_t index) -> uint16_t {
            const ScriptedAnswer answer = rule_(index);
            if (answer.status == 0) return 0;
            record.data[0] = 0xC4;  // response network function 0x31, LUN 0
            record.data[1] = 0xDB;
            record.data[2] = answer.completion_code;
            record.data[3] = 0x5A;  // not interpreted by the download
            record.data[4] = 0x5A;
            record.data[5] = static_cast<uint8_t>(answer.chunk_length & 0xFF);
            record.data[6] = static_cast<uint8_t>(answer.chunk_length >> 8);
            // Fill every byte the record has after the chunk length, so that
            // an oversized length finds bytes there, not zeros.
            for (size_t i = 7; i < sizeof record.data; ++i)
                record.data[i] = CertificateByte(served_ + (i - 7));
            if (answer.completion_code == 0 && answer.chunk_length <= 28)
                served_ += answer.chunk_length;
            return answer.status;
        });
    }

    // Certificate bytes handed out in well-formed answers so far.
    size_t served() const { return served_; }

  private:
    Rule rule_;
    size_t served_ = 0;
};

inline size_t OpenDescriptorCount() {
    size_t count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory) != nullptr) ++count;
        closedir(directory);
    }
    return count;
}

inline uint16_t RequestedOffset(const IpmiCommandRecord& record) {
    return static_cast<uint16_t>(record.data[8] | record.data[9] << 8);
}

inline std::vector<uint16_t> RequestedOffsets() {
    std::vector<uint16_t> offsets;
    for (const RecordedCall& call : RecordedCalls())
        offsets.push_back(RequestedOffset(call.request));
    return offsets;
}

constexpr uint32_t kLengthNotWritten = 0xA5A5A5A5u;

// Runs the download into a scratch file; checks afterwards that it left no
// file open and releases whatever block the caller ends up owning.
class DownloadFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetScriptedIpmi();
        descriptors_before_ = OpenDescriptorCount();
    }
    void TearDown() override {
        EXPECT_EQ(OpenDescriptorCount(), descriptors_before_) << "the download left a file open";
        if (block_ != nullptr) HXFreeMem(block_);
    }

    int32_t Download() { return HXKRVEKServerCertRetrieve(&block_, &length_, path_.c_str()); }
    int32_t Download(ScriptedController& controller) {
        controller.Install();
        return Download();
    }

    // The block's first `count` bytes.
    std::string BlockBytes(size_t count) const {
        return block_ == nullptr ? std::string()
                                 : std::string(reinterpret_cast<const char*>(block_), count);
    }
    std::string FileBytes() const { return ReadFile(path_); }

    ScratchDirectory scratch_;
    std::string path_ = scratch_ / "server_certificate.crt";
    uint8_t* block_ = nullptr;
    uint32_t length_ = kLengthNotWritten;

  private:
    size_t descriptors_before_ = 0;
};

}  // namespace vek::test
