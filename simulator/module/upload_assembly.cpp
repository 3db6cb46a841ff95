/*
 * Builds a text from chunks and hands it to finish_ once it reaches the announced total. A refused
 * chunk leaves the held text as it was, so the upload can go on with the right one.
 */
#include "upload_assembly.h"

#include "completion_codes.h"

namespace vek::sim {

UploadAnswer UploadAssembly::Accept(const UploadChunk& chunk) {
    const std::size_t length = chunk.bytes.size();
    if (length == 0 || length > kMaxUploadChunk || chunk.total_length == 0 ||
        chunk.offset + length > chunk.total_length) {
        return {kCompletionParameterOutOfRange, static_cast<std::uint16_t>(text_.size()),
                total_length_};
    }

    // This comes before the order checks, which a repeat would fail: its offset is no longer
    // text_.size(), and after the final chunk in_progress_ is false.
    if (last_ && last_->offset == chunk.offset && last_->total_length == chunk.total_length &&
        last_->bytes == chunk.bytes) {
        UploadAnswer again = last_->answer;
        again.repeat = true;
        return again;
    }

    if (chunk.offset == 0) {
        in_progress_ = true;
        total_length_ = chunk.total_length;
        text_.clear();
    } else if (!in_progress_) {
        return {kCompletionNotInPresentState, 0, 0};
    } else if (chunk.total_length != total_length_ || chunk.offset != text_.size()) {
        return {kCompletionInvalidDataField, static_cast<std::uint16_t>(text_.size()),
                total_length_};
    }

    text_.append(chunk.bytes);
    // Built before text_ is cleared, so the final answer still reports the full count.
    UploadAnswer answer{kCompletionSuccess, static_cast<std::uint16_t>(text_.size()),
                        total_length_};
    if (text_.size() == total_length_) {
        in_progress_ = false;
        answer.completion_code = finish_(text_);
        text_.clear();
    }
    last_ = LastChunk{chunk.total_length, chunk.offset, std::string(chunk.bytes), answer};
    return answer;
}

}  // namespace vek::sim
