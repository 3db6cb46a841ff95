// The upload's C++ entry for the driver: the same exchange as
// HXKRVEKClientCertDispatch, with a report of what the controller accepted
// and two hooks the driver needs for a safe run.
#pragma once

#include <cstdint>
#include <functional>

namespace vek::transfer {

struct UploadReport {
    int32_t result = 0;              // a result code of HXKRVEKClientCertDispatch
    uint32_t chunk_count = 0;        // chunks the text needs
    uint32_t accepted_chunks = 0;    // chunks answered with completion code 0x00
    uint32_t accepted_bytes = 0;     // bytes of those chunks
    uint32_t failed_offset = 0;      // offset of the chunk that ended the upload early
    uint8_t completion_code = 0;     // the controller's last answer (valid when exchanged)
    bool exchanged = false;          // the library completed at least the last command
    bool time_limit_passed = false;  // result 2 came from the 60-second rule
    bool stopped = false;            // `stop_requested` ended the upload between chunks
    long elapsed_ms = 0;             // from the first command to the end
};

struct UploadHooks {
    // Asked before every chunk; true ends the upload with result -1 and `stopped`.
    std::function<bool()> stop_requested;
    // Called once, right after the controller accepted the first chunk.
    std::function<void()> first_chunk_accepted;
    // Log the outcome with the upload's own lines ("upload finished: ...").
    bool log_outcome = true;
};

// Sends `length` bytes of `text` in chunks of at most 25 bytes; returns the
// report's result.
int32_t UploadText(const uint8_t* text, uint32_t length, const UploadHooks& hooks,
                   UploadReport* report);

}  // namespace vek::transfer
