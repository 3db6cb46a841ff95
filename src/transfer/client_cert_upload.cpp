#include "transfer/client_cert_upload.h"

#include <chrono>
#include <cstring>

#include "platform/runtime_helpers.h"
#include "platform/system_log.h"
#include "transfer/certificate_command.h"
#include "transfer/clock.h"
#include "transfer/ipmi_command_library.h"
#include "transfer/transfer.h"

namespace vek::transfer {
namespace {

void LogOutcome(const UploadReport& report) {
    using vek::platform::LogEvent;
    const uint32_t failed_chunk = report.accepted_chunks + 1;
    if (report.result == kUploadOk) {
        LogEvent(LOG_INFO, "upload finished: %u chunks, %u bytes in %ld ms", report.accepted_chunks,
                 report.accepted_bytes, report.elapsed_ms);
    } else if (report.time_limit_passed) {
        LogEvent(LOG_ERR, "upload stopped: 60-second limit passed at chunk %u of %u",
                 report.accepted_chunks, report.chunk_count);
    } else if (report.stopped) {
        return;  // the caller that asked for the stop says why
    } else if (report.result == kUploadLibraryFailure) {
        LogEvent(LOG_ERR,
                 "upload failed at offset %u (chunk %u of %u): the IPMI library did not complete "
                 "the command",
                 report.failed_offset, failed_chunk, report.chunk_count);
    } else if (report.exchanged) {
        LogEvent(LOG_ERR, "upload refused at offset %u (chunk %u of %u): completion code 0x%02X",
                 report.failed_offset, failed_chunk, report.chunk_count, report.completion_code);
    }
}

int32_t Upload(const uint8_t* text, uint32_t length, const UploadHooks& hooks,
               UploadReport& report) {
    if (length == 0 || text == nullptr) return kUploadNothingToSend;
    if (length > kMaxCertificateTextLength) return kUploadTextTooLong;
    report.chunk_count = (length + kUploadChunkMax - 1) / kUploadChunkMax;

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
        report.failed_offset = offset;
        if (hooks.stop_requested && hooks.stop_requested()) {
            report.stopped = true;
            return kUploadLibraryFailure;
        }
        const uint32_t remaining = static_cast<uint32_t>(total - offset);
        const uint16_t chunk_length = static_cast<uint16_t>(
            remaining < kUploadChunkMax ? remaining : uint32_t{kUploadChunkMax});
        record.request_data_length = kCertRequestHeaderLength + chunk_length;
        record.response_data_length = kUploadResponseLength;
        WriteCertificateRequestHeader(record, kDirectionUpload, kClientCertificate, total,
                                      chunk_length, offset);
        // Cannot fail: the chunk is 1 to 25 bytes and the destination holds 25.
        VEKmemcpy_s(&record.data[kDataChunk], kUploadChunkMax, text + offset, chunk_length);

        report.exchanged = KRHIPMCommandRetry(&record, &record, kUploadRetries) != 0;
        if (!report.exchanged) return kUploadLibraryFailure;

        const uint8_t completion_code = record.data[kResponseCompletionCodeIndex];
        report.completion_code = completion_code;
        if (completion_code == kCompletionOk) {
            ++report.accepted_chunks;
            report.accepted_bytes += chunk_length;
            if (report.accepted_chunks == 1 && hooks.first_chunk_accepted)
                hooks.first_chunk_accepted();
            if (CurrentTimeSeconds() - kUploadTimeLimitSeconds > start) {
                report.time_limit_passed = true;
                return kUploadTimeLimitExceeded;
            }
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

}  // namespace

int32_t UploadText(const uint8_t* text, uint32_t length, const UploadHooks& hooks,
                   UploadReport* report) {
    UploadReport local;
    UploadReport& filled = report != nullptr ? *report : local;
    filled = UploadReport{};
    const auto began = std::chrono::steady_clock::now();
    filled.result = Upload(text, length, hooks, filled);
    filled.elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - began)
                                              .count());
    if (hooks.log_outcome) LogOutcome(filled);
    return filled.result;
}

}  // namespace vek::transfer

VEK_EXPORT int32_t HXKRVEKClientCertDispatch(const uint8_t* text, uint32_t length) {
    return vek::transfer::UploadText(text, length, vek::transfer::UploadHooks{}, nullptr);
}
