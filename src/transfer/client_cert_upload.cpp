/*
 * Sends a text to the controller in offset-addressed chunks over IPMI and turns the way this ended
 * into a report, a sentence and a result code. UploadText times and logs one run of Upload, which
 * writes its findings into the UploadReport it is given; the describing and mapping functions only
 * read that report. A single record carries each request and its response, so chunks go strictly
 * in order, each one waiting for the completion code of the one before. HXKRVEKClientCertDispatch
 * takes the same path with empty hooks, so no stop can be asked for there.
 */
#include "transfer/client_cert_upload.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/runtime_helpers.h"
#include "platform/system_log.h"
#include "platform/text_format.h"
#include "transfer/certificate_command.h"
#include "transfer/clock.h"
#include "transfer/completion_codes.h"
#include "transfer/ipmi_command_library.h"
#include "transfer/transfer.h"

namespace vek::transfer {
namespace {

using vek::platform::FormatText;

// The chunk that ended the upload, counted from 1.
uint32_t EndingChunk(const UploadReport& report) {
    // Only confirmed chunks are counted, so the one that ended the run is the next: after 20
    // confirmed chunks, offset 500 belongs to chunk 21. This does not hold for kTimeLimitPassed,
    // whose ending chunk was itself confirmed.
    return report.confirmed_chunks + 1;
}

// Expects a freshly constructed report, because the confirmed counters are added to and not reset
// here. Each return sets the outcome first.
void Upload(const uint8_t* text, uint32_t length, const UploadHooks& hooks, UploadReport& report) {
    if (length == 0 || text == nullptr) {
        report.outcome = UploadOutcome::kNothingToSend;
        return;
    }
    // Total and offset are 16-bit below, so this check must come before the narrowing of length.
    if (length > kMaxCertificateTextLength) {
        report.outcome = UploadOutcome::kTextTooLong;
        return;
    }
    // Rounds up, so a short last chunk counts too: 60 bytes give (60 + 24) / 25 = 3 chunks of 25,
    // 25 and 10 bytes.
    report.chunk_count = (length + kUploadChunkMax - 1) / kUploadChunkMax;

    // The library keeps the first 24 bytes as set here, so they are written
    // once for the whole upload.
    IpmiCommandRecord record;
    // Zeroing also gives the control word the 0 that an upload uses, where a download sets it to
    // all ones.
    std::memset(&record, 0, sizeof record);
    record.request_type = kIpmiRequestType;
    record.responder_address = kBmcResponderAddress;

    const int64_t start = CurrentTimeSeconds();
    const uint16_t total = static_cast<uint16_t>(length);
    uint16_t offset = 0;
    while (offset < total) {
        // Recorded before the stop check, so a stop between chunks names the chunk that was not
        // sent.
        report.offset = offset;
        if (hooks.stop_requested && hooks.stop_requested()) {
            report.outcome = UploadOutcome::kStopped;
            return;
        }
        const uint32_t remaining = static_cast<uint32_t>(total - offset);
        const uint16_t chunk_length = static_cast<uint16_t>(
            remaining < kUploadChunkMax ? remaining : uint32_t{kUploadChunkMax});
        // Both lengths and the header are set again on each pass because the response comes back
        // in this same record. A full chunk makes a request of 35 data bytes, a last chunk of 10
        // makes one of 20.
        record.request_data_length = kCertRequestHeaderLength + chunk_length;
        record.response_data_length = kUploadResponseLength;
        WriteCertificateRequestHeader(record, kDirectionUpload, kClientCertificate, total,
                                      chunk_length, offset);
        // Cannot fail: the chunk is 1 to 25 bytes and the destination holds 25.
        VEKmemcpy_s(&record.data[kDataChunk], kUploadChunkMax, text + offset, chunk_length);

        // The library says why a command did not complete through errno;
        // ETIMEDOUT is the one answer the upload tells apart.
        errno = 0;
        if (KRHIPMCommandRetry(&record, &record, kUploadRetries) == 0) {
            // errno is read before the stop hook runs, since the hook's own calls may change it.
            report.library_timed_out = errno == ETIMEDOUT;
            // A signal ends the library's wait as a failed command: it is the stop.
            report.outcome = hooks.stop_requested && hooks.stop_requested()
                                 ? UploadOutcome::kStopped
                                 : UploadOutcome::kLibraryFailure;
            return;
        }
        // Set before the completion code is looked at: a refusal is an answer too.
        report.controller_answered = true;

        const uint8_t completion_code = record.data[kResponseCompletionCodeIndex];
        if (completion_code != kCompletionOk) {
            report.completion_code = completion_code;
            if (completion_code == kCompletionUnsupportedOem ||
                completion_code == kCompletionInvalidCommand) {
                report.outcome = UploadOutcome::kUnsupported;
            } else if (completion_code == kCompletionNodeBusy) {
                report.outcome = UploadOutcome::kBusy;
            } else {
                // 0xC3 also ends here; RefusedForNow tells it from a final refusal by the stored
                // code.
                report.outcome = UploadOutcome::kRefused;
            }
            return;
        }
        ++report.confirmed_chunks;
        report.confirmed_bytes += chunk_length;
        const bool last = report.confirmed_chunks == report.chunk_count;
        // The controller now holds the whole text: tell the caller first.
        if (last && hooks.all_chunks_confirmed) hooks.all_chunks_confirmed();
        // Whole seconds are compared and exactly 60 still passes: with a start of 100, an answer
        // at 160 goes on and one at 161 ends the run. The check comes only after a confirmed
        // chunk, so it does not interrupt a command that the library is still retrying.
        if (CurrentTimeSeconds() - kUploadTimeLimitSeconds > start) {
            report.outcome = last ? UploadOutcome::kCompleteLate : UploadOutcome::kTimeLimitPassed;
            return;
        }
        // The chunk is never longer than what remains, so the sum stops at total and cannot wrap,
        // even for 65535 bytes.
        offset = static_cast<uint16_t>(offset + chunk_length);
    }
    report.outcome = UploadOutcome::kComplete;
}

}  // namespace

bool EndedByCompletionCode(const UploadReport& report) {
    return report.outcome == UploadOutcome::kUnsupported ||
           report.outcome == UploadOutcome::kBusy || report.outcome == UploadOutcome::kRefused;
}

bool RefusedForNow(const UploadReport& report) {
    return report.outcome == UploadOutcome::kRefused &&
           report.completion_code == kCompletionTimeout;
}

std::string DescribeUpload(const UploadReport& report) {
    // Meaningful only for the three outcomes that carry a completion code; for the others the
    // field is still 0, and the text is not used.
    const std::string code = CompletionCodeText(report.completion_code);
    switch (report.outcome) {
        case UploadOutcome::kComplete:
            return FormatText("%u chunks, %u bytes in %ld ms", report.confirmed_chunks,
                              report.confirmed_bytes, report.elapsed_ms);
        case UploadOutcome::kCompleteLate:
            return FormatText(
                "the controller confirmed all %u chunks (%u bytes), the last after the %u-second "
                "limit (%ld ms)",
                report.confirmed_chunks, report.confirmed_bytes, kUploadTimeLimitSeconds,
                report.elapsed_ms);
        // Prints confirmed_chunks and not EndingChunk, because the chunk that crossed the limit
        // was confirmed and is already counted.
        case UploadOutcome::kTimeLimitPassed:
            return FormatText("%u-second limit passed at chunk %u of %u (%ld ms)",
                              kUploadTimeLimitSeconds, report.confirmed_chunks, report.chunk_count,
                              report.elapsed_ms);
        case UploadOutcome::kNothingToSend:
            return "nothing to send";
        case UploadOutcome::kTextTooLong:
            return FormatText("the text is longer than %u bytes; nothing sent",
                              kMaxCertificateTextLength);
        case UploadOutcome::kLibraryFailure:
            if (report.library_timed_out)
                return FormatText(
                    "no answer from the controller in time at offset %u (chunk %u of %u)",
                    report.offset, EndingChunk(report), report.chunk_count);
            return FormatText(
                "the IPMI library did not complete the command at offset %u (chunk %u of %u)",
                report.offset, EndingChunk(report), report.chunk_count);
        case UploadOutcome::kStopped:
            return FormatText("stopped at offset %u (chunk %u of %u)", report.offset,
                              EndingChunk(report), report.chunk_count);
        case UploadOutcome::kUnsupported:
            return FormatText(
                "not supported by the controller at offset %u (chunk %u of %u): "
                "completion code %s",
                report.offset, EndingChunk(report), report.chunk_count, code.c_str());
        case UploadOutcome::kBusy:
            return FormatText(
                "controller busy at offset %u (chunk %u of %u): completion code %s "
                "after the IPMI library's retries",
                report.offset, EndingChunk(report), report.chunk_count, code.c_str());
        case UploadOutcome::kRefused:
            return FormatText("refused at offset %u (chunk %u of %u): completion code %s",
                              report.offset, EndingChunk(report), report.chunk_count, code.c_str());
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new outcome is not handled above.
    return "unknown outcome";
}

int32_t DispatchResult(const UploadReport& report) {
    switch (report.outcome) {
        case UploadOutcome::kComplete:
            return kUploadOk;
        // A complete but late upload returns the same code as an incomplete one; only the report
        // shows that the controller confirmed the whole text.
        case UploadOutcome::kCompleteLate:
        case UploadOutcome::kTimeLimitPassed:
            return kUploadTimeLimitExceeded;
        case UploadOutcome::kNothingToSend:
            return kUploadNothingToSend;
        case UploadOutcome::kTextTooLong:
            return kUploadTextTooLong;
        case UploadOutcome::kLibraryFailure:
        // A requested stop has no result code of its own and looks like a library failure to
        // callers of the C entry.
        case UploadOutcome::kStopped:
            return kUploadLibraryFailure;
        case UploadOutcome::kUnsupported:
            return kUploadUnsupported;
        case UploadOutcome::kBusy:
        case UploadOutcome::kRefused:
            return report.completion_code;  // unchanged, as the controller gave it
    }
    return kUploadLibraryFailure;
}

UploadReport UploadText(const uint8_t* text, uint32_t length, const UploadHooks& hooks) {
    UploadReport report;
    // This clock only measures the duration for the report; the time limit runs on
    // CurrentTimeSeconds inside Upload.
    const auto began = std::chrono::steady_clock::now();
    Upload(text, length, hooks, report);
    report.elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - began)
                                              .count());
    if (hooks.log_outcome) {
        // Every outcome but kComplete is logged as an error, including a late completion, a
        // requested stop and an empty text.
        if (report.outcome == UploadOutcome::kComplete) {
            vek::platform::LogEvent(LOG_INFO, "upload finished: %s",
                                    DescribeUpload(report).c_str());
        } else {
            vek::platform::LogEvent(LOG_ERR, "upload failed: %s", DescribeUpload(report).c_str());
        }
    }
    return report;
}

}  // namespace vek::transfer

VEK_EXPORT int32_t HXKRVEKClientCertDispatch(const uint8_t* text, uint32_t length) {
    return vek::transfer::DispatchResult(
        vek::transfer::UploadText(text, length, vek::transfer::UploadHooks{}));
}
