// The upload's C++ entry for the driver: the same exchange as
// HXKRVEKClientCertDispatch, with a typed report of how it ended and what the
// controller confirmed, one description of that report for log lines, and
// two hooks the driver needs for a safe run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vek::transfer {

// How an upload ended.
enum class UploadOutcome {
    kComplete,         // every chunk answered 0x00 within the time limit
    kCompleteLate,     // every chunk answered 0x00, the last after the time limit
    kTimeLimitPassed,  // a chunk before the last answered 0x00 after the time limit
    kNothingToSend,    // no text, or length 0; no command sent
    kTextTooLong,      // longer than the 16-bit total can describe; no command sent
    kLibraryFailure,   // the IPMI command library did not complete a command
    kStopped,          // a stop was asked for between chunks or during a command
    kUnsupported,      // completion code 0x03 or 0xC1
    kBusy,             // completion code 0xC0 after the library's retries
    kRefused,          // any other non-zero completion code
};

struct UploadReport {
    UploadOutcome outcome = UploadOutcome::kNothingToSend;
    uint8_t completion_code = 0;       // the controller's answer (kUnsupported, kBusy, kRefused)
    uint32_t offset = 0;               // of the chunk that ended the upload early
    uint32_t chunk_count = 0;          // chunks the text needs
    uint32_t confirmed_chunks = 0;     // chunks answered with completion code 0x00
    uint32_t confirmed_bytes = 0;      // bytes of those chunks
    bool controller_answered = false;  // the library completed at least one command
    long elapsed_ms = 0;               // from the first command to the end
    // kLibraryFailure: the library gave up waiting for an answer (errno
    // ETIMEDOUT), rather than failing before anything reached the controller.
    bool library_timed_out = false;
};

// True when the controller answered a command with a completion code that
// ended the upload (kUnsupported, kBusy, kRefused).
bool EndedByCompletionCode(const UploadReport& report);
// True when the controller refused with a code that says "not now" rather
// than "no" (0xC3, a time-out while processing): a later run may succeed.
bool RefusedForNow(const UploadReport& report);

// The report in words, for log lines: "46 chunks, 1123 bytes in 210 ms",
// "refused at offset 500 (chunk 21 of 46): completion code 0xCC (Invalid
// data field in request)" and so on.
std::string DescribeUpload(const UploadReport& report);

// The result code of HXKRVEKClientCertDispatch for the report.
int32_t DispatchResult(const UploadReport& report);

struct UploadHooks {
    // Asked before every chunk, and after a command the library did not
    // complete; true ends the upload with kStopped.
    std::function<bool()> stop_requested;
    // Called once, as soon as the controller has answered the last chunk
    // 0x00, before anything else happens (the time limit is checked after it).
    std::function<void()> all_chunks_confirmed;
    // Log the outcome with the upload's own line.
    bool log_outcome = true;
};

// Sends `length` bytes of `text` in chunks of at most 25 bytes.
UploadReport UploadText(const uint8_t* text, uint32_t length, const UploadHooks& hooks);

}  // namespace vek::transfer
