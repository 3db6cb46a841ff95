// The download of the controller's server certificate: one request per
// chunk of at most 27 bytes, into the caller's block and an output file.
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_owner.h"
#include "platform/host_support_library.h"
#include "platform/runtime_helpers.h"
#include "transfer/certificate_command.h"
#include "transfer/ipmi_command_library.h"
#include "transfer/transfer.h"

namespace vek::transfer {
namespace {

using OutputFile = vek::platform::FilePtr;
using CertificateBlock = vek::platform::HostBlockPtr<uint8_t>;

// How one request of the download ended.
enum class ChunkStep {
    kMoreToFetch,    // a full chunk arrived: ask for the next one
    kLastChunk,      // the certificate is complete
    kFailed,         // the block, grown so far, stays the caller's
    kFailedRelease,  // a resource failure: the block is released
};

struct ChunkOutcome {
    ChunkStep step;
    int32_t result;  // the download's result when the step ends it
};

// The download in progress: one record rewritten for every request, the
// output file, the caller's block and the bytes received so far.
struct Download {
    IpmiCommandRecord record;
    std::FILE* file;
    CertificateBlock block;
    uint32_t received;
};

void WriteDownloadRequest(IpmiCommandRecord& record, uint16_t offset) {
    record.request_type = kIpmiRequestType;
    record.responder_address = kBmcResponderAddress;
    std::memset(record.reserved_address, 0, sizeof record.reserved_address);
    record.request_data_length = kCertRequestHeaderLength;
    record.response_data_length = kDownloadResponseLength;
    WriteCertificateRequestHeader(record, kDirectionDownload, kServerCertificate, 0,
                                  kDownloadChunkSize, offset);
}

// Grows the block by the chunk and appends the chunk to the file and to the
// block.
ChunkOutcome StoreChunk(Download& download, const uint8_t* chunk, uint32_t chunk_length) {
    const uint32_t new_total = download.received + chunk_length;
    void* grown = HXReAllocMem(download.block.get(), new_total);
    // On failure the old block is still ours, and its owner releases it.
    if (grown == nullptr) return {ChunkStep::kFailedRelease, kDownloadResourceFailure};
    // The old block lives on as the grown one.
    static_cast<void>(download.block.release());
    download.block.reset(static_cast<uint8_t*>(grown));

    // The file must hold what the block holds: a short write (a full disk)
    // is an output-file failure, not a shorter certificate.
    if (std::fwrite(chunk, 1, chunk_length, download.file) != chunk_length)
        return {ChunkStep::kFailedRelease, kDownloadResourceFailure};
    // The capacity is what the block holds from the running total on.
    if (VEKmemcpy_s(download.block.get() + download.received, chunk_length, chunk, chunk_length) !=
        0)
        return {ChunkStep::kFailedRelease, kDownloadLibraryFailure};
    download.received = new_total;
    return {ChunkStep::kMoreToFetch, kDownloadOk};
}

// Asks for the chunk at the running total and stores what the controller
// answers.
ChunkOutcome FetchChunk(Download& download) {
    IpmiCommandRecord& record = download.record;
    WriteDownloadRequest(record, static_cast<uint16_t>(download.received));
    if (KRHIPMCommand(&record, &record) == 0) return {ChunkStep::kFailed, kDownloadLibraryFailure};
    const uint8_t completion_code = record.data[kResponseCompletionCodeIndex];
    if (completion_code != kCompletionOk) return {ChunkStep::kFailed, completion_code};

    const uint32_t chunk_length = GetLittleEndian16(&record.data[kResponseChunkLengthIndex]);
    if (chunk_length > kMaxAnsweredChunk) return {ChunkStep::kFailed, kDownloadBadChunkLength};
    if (chunk_length == 0) {
        // Asked past the end: the certificate's length was a multiple of the
        // chunk size, and everything has arrived. As the very first answer,
        // the controller has no certificate to give.
        if (download.received != 0) return {ChunkStep::kLastChunk, kDownloadOk};
        return {ChunkStep::kFailed, kDownloadNoCertificate};
    }
    if (download.received + chunk_length > kMaxCertificateTextLength)
        return {ChunkStep::kFailed, kDownloadTooLong};

    const ChunkOutcome stored =
        StoreChunk(download, &record.data[kResponseChunkIndex], chunk_length);
    if (stored.step != ChunkStep::kMoreToFetch) return stored;
    if (IsLastDownloadChunk(chunk_length)) return {ChunkStep::kLastChunk, kDownloadOk};
    return stored;
}

}  // namespace
}  // namespace vek::transfer

using namespace vek::transfer;

VEK_EXPORT int32_t HXKRVEKServerCertRetrieve(uint8_t** buffer, uint32_t* length, const char* path) {
    if (buffer == nullptr || length == nullptr || path == nullptr) return kDownloadResourceFailure;

    // Closed (not removed) on every failure, so it keeps the chunks written so far.
    OutputFile file(std::fopen(path, "w+"));
    if (!file) return kDownloadResourceFailure;

    // The caller's block is held here while it grows. It goes back to the
    // caller at the end, except after a resource failure, which releases it
    // and leaves the caller's pointer null.
    Download download{{}, file.get(), CertificateBlock(*buffer), 0};  // the record starts all zero
    *buffer = nullptr;
    download.record.control_word = kDownloadControlWord;

    ChunkOutcome outcome;
    do {
        outcome = FetchChunk(download);
    } while (outcome.step == ChunkStep::kMoreToFetch);

    // A resource failure leaves the block to its owner here, which releases it.
    if (outcome.step == ChunkStep::kFailedRelease) return outcome.result;
    if (outcome.step == ChunkStep::kFailed) {
        *buffer = download.block.release();
        return outcome.result;
    }
    // Buffered bytes reach the file only now; if they cannot, the file does
    // not hold the certificate.
    if (std::fclose(file.release()) != 0) return kDownloadResourceFailure;
    *buffer = download.block.release();
    *length = download.received;
    return kDownloadOk;
}
