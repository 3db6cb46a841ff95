/*
 * Answers one download request by checking the asked length, measuring the file with a seek to its
 * end and reading the chunk at the offset. No state outlives a call.
 */
#include "server_certificate.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "completion_codes.h"

namespace vek::sim {
DownloadAnswer AnswerDownload(const std::string& certificate_path, std::uint16_t offset,
                              std::uint16_t asked_length) {
    if (asked_length == 0 || asked_length > kMaxDownloadChunk)
        return {kCompletionParameterOutOfRange, 0, {}};
    if (certificate_path.empty()) return {kCompletionDataNotPresent, 0, {}};
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificate_path.c_str(), "rb"),
                                               &std::fclose);
    if (!file) return {kCompletionDataNotPresent, 0, {}};

    if (std::fseek(file.get(), 0, SEEK_END) != 0) return {kCompletionUnspecified, 0, {}};
    long size = std::ftell(file.get());
    if (size < 0) return {kCompletionUnspecified, 0, {}};
    DownloadAnswer answer{
        kCompletionSuccess, static_cast<std::uint16_t>(std::min<long>(size, 0xFFFF)), {}};
    // An offset at or past the end succeeds with an empty chunk, so a client whose last chunk was
    // full learns that nothing is left.
    if (offset >= size) return answer;

    // With 60 bytes, offset 54 and 27 asked for, 6 are left and 6 are read.
    std::size_t length = static_cast<std::size_t>(std::min<long>(asked_length, size - offset));
    answer.chunk.resize(length);
    if (std::fseek(file.get(), offset, SEEK_SET) != 0 ||
        std::fread(answer.chunk.data(), 1, length, file.get()) != length) {
        return {kCompletionUnspecified, 0, {}};
    }
    return answer;
}

}  // namespace vek::sim
