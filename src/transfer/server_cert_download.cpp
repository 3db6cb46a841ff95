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

constexpr uint8_t kDirectionDownload = 0x01;
constexpr uint8_t kServerCertificate = 0x00;
// The 35 response bytes hold the chunk from data byte 7 on.
constexpr uint32_t kMaxAnsweredChunk = kDownloadResponseLength - kResponseChunkIndex;
constexpr uint32_t kMaxCertificateLength = 0xFFFF;  // running total and offset are 16-bit

// Gives the caller's block back to the support library and clears the
// caller's pointer: what the resource failures leave behind.
void ReleaseBlock(uint8_t** buffer) {
    if (*buffer != nullptr) HXFreeMem(*buffer);
    *buffer = nullptr;
}

using OutputFile = vek::platform::FilePtr;

void WriteDownloadRequest(IpmiCommandRecord& record, uint16_t offset) {
    record.request_type = kIpmiRequestType;
    record.responder_address = kBmcResponderAddress;
    std::memset(record.reserved_address, 0, sizeof record.reserved_address);
    record.request_data_length = kCertRequestHeaderLength;
    record.response_data_length = kDownloadResponseLength;
    WriteCertificateRequestHeader(record, kDirectionDownload, kServerCertificate, 0,
                                  kDownloadChunkSize, offset);
}

}  // namespace
}  // namespace vek::transfer

using namespace vek::transfer;

VEK_EXPORT int32_t HXKRVEKServerCertRetrieve(uint8_t** buffer, uint32_t* length, const char* path) {
    if (buffer == nullptr || length == nullptr || path == nullptr) return kDownloadResourceFailure;

    IpmiCommandRecord record;
    std::memset(&record, 0, sizeof record);
    record.control_word = kDownloadControlWord;

    // Closed (not removed) on every failure, so it keeps the chunks written so far.
    OutputFile file(std::fopen(path, "w+"));
    if (!file) return kDownloadResourceFailure;

    uint32_t received = 0;
    for (;;) {
        WriteDownloadRequest(record, static_cast<uint16_t>(received));
        if (KRHIPMCommand(&record, &record) == 0) return kDownloadLibraryFailure;
        const uint8_t completion_code = record.data[kResponseCompletionCodeIndex];
        if (completion_code != 0) return completion_code;
        const uint32_t chunk_length = GetLittleEndian16(&record.data[kResponseChunkLengthIndex]);
        if (chunk_length > kMaxAnsweredChunk) return kDownloadBadChunkLength;
        if (chunk_length == 0) {
            // Asked past the end: the certificate's length was a multiple of
            // the chunk size, and everything has arrived. As the very first
            // answer, the controller has no certificate to give.
            if (received != 0) break;
            return kDownloadNoCertificate;
        }
        if (received + chunk_length > kMaxCertificateLength) return kDownloadTooLong;

        uint8_t* grown = static_cast<uint8_t*>(HXReAllocMem(*buffer, received + chunk_length));
        if (grown == nullptr) {
            // The old block is still ours to release.
            ReleaseBlock(buffer);
            return kDownloadResourceFailure;
        }
        *buffer = grown;
        // The file must hold what the block holds: a short write (a full
        // disk) is an output-file failure, not a shorter certificate.
        if (std::fwrite(&record.data[kResponseChunkIndex], 1, chunk_length, file.get()) !=
            chunk_length) {
            ReleaseBlock(buffer);
            return kDownloadResourceFailure;
        }
        // The capacity is what the block holds from `received` on.
        if (VEKmemcpy_s(grown + received, chunk_length, &record.data[kResponseChunkIndex],
                        chunk_length) != 0) {
            ReleaseBlock(buffer);
            return kDownloadLibraryFailure;
        }
        received += chunk_length;
        if (chunk_length <= kDownloadChunkSize - 1) break;
    }
    // Buffered bytes reach the file only now; if they cannot, the file does
    // not hold the certificate.
    if (std::fclose(file.release()) != 0) {
        ReleaseBlock(buffer);
        return kDownloadResourceFailure;
    }
    *length = received;
    return kDownloadOk;
}
