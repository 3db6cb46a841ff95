#include <cstring>

#include "platform/runtime_helpers.h"
#include "transfer/certificate_command.h"
#include "transfer/clock.h"
#include "transfer/ipmi_command_library.h"
#include "transfer/transfer.h"

using namespace vek::transfer;

VEK_EXPORT int32_t HXKRVEKClientCertDispatch(const uint8_t* text, uint32_t length) {
    if (length == 0 || text == nullptr) return kUploadNothingToSend;
    if (length > kMaxCertificateTextLength) return kUploadTextTooLong;

    // The library keeps the first 24 bytes as set here, so they are written
    // once for the whole upload.
    IpmiCommandRecord record;
    std::memset(&record, 0, sizeof record);
    record.request_type = kIpmiRequestType;
    record.responder_address = kBmcResponderAddress;

    const int64_t start = CurrentTimeSeconds();
    const uint16_t total = static_cast<uint16_t>(length);
    uint16_t offset = 0;
    while (offset < total) {
        const uint32_t remaining = static_cast<uint32_t>(total - offset);
        const uint16_t chunk_length = static_cast<uint16_t>(
            remaining < kUploadChunkMax ? remaining : uint32_t{kUploadChunkMax});
        record.request_data_length = kCertRequestHeaderLength + chunk_length;
        record.response_data_length = kUploadResponseLength;
        WriteCertificateRequestHeader(record, kDirectionUpload, kClientCertificate, total,
                                      chunk_length, offset);
        // Cannot fail: the chunk is 1 to 25 bytes and the destination holds 25.
        VEKmemcpy_s(&record.data[kDataChunk], kUploadChunkMax, text + offset, chunk_length);

        if (KRHIPMCommandRetry(&record, &record, kUploadRetries) == 0) return kUploadLibraryFailure;

        const uint8_t completion_code = record.data[kResponseCompletionCodeIndex];
        if (completion_code == kCompletionOk) {
            if (CurrentTimeSeconds() - kUploadTimeLimitSeconds > start)
                return kUploadTimeLimitExceeded;
            offset = static_cast<uint16_t>(offset + chunk_length);
        } else if (completion_code == kCompletionUnsupportedOem ||
                   completion_code == kCompletionInvalidCommand) {
            return kUploadUnsupported;
        } else {
            return completion_code;
        }
    }
    return kUploadOk;
}
