// Controller certificate transfer: the record exchanged with the IPMI command
// library, the result codes, and the upload and download of certificates
// through the OEM certificate command (network function 0x30, command 0xDB),
// whose layout is in transfer/certificate_command.h.
#pragma once

#include <stdint.h>

#include "platform/export.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "IpmiCommandRecord fields are little-endian; this host is not"
#endif

// The 72-byte request and response record of the IPMI command library.
// Multi-byte fields are little-endian (the host's order).
typedef struct IpmiCommandRecord {
    uint8_t reserved_head[12];      // 0: zero
    uint32_t control_word;          // 12: 0 for the upload, 0xFFFFFFFF for the download
    uint32_t request_type;          // 16: always 11
    uint8_t responder_address;      // 20: the BMC's slave address
    uint8_t reserved_address[3];    // 21: zero
    uint32_t request_data_length;   // 24: request bytes in `data`
    uint32_t response_data_length;  // 28: response bytes expected in `data`
    uint8_t data[40];               // 32: request before the call, response after it
} IpmiCommandRecord;

#ifdef __cplusplus
static_assert(sizeof(IpmiCommandRecord) == 72, "IpmiCommandRecord is 72 bytes");
#endif

// Result codes of HXKRVEKClientCertDispatch. Any other value is the non-zero
// completion code the controller returned, unchanged; so the time-limit
// result 2 cannot be told from a completion code 0x02 passed through.
enum {
    kUploadOk = 0,                 // every chunk accepted within the time limit
    kUploadLibraryFailure = -1,    // the IPMI command library did not complete a command
    kUploadTimeLimitExceeded = 2,  // a chunk was accepted more than 60 s after the start
    kUploadUnsupported = 193,      // completion code 0x03 or 0xC1: provisioning unsupported
    kUploadNothingToSend = 271,    // no text or length 0; nothing sent
    kUploadTextTooLong = 273,      // longer than the 16-bit total can describe; nothing sent
};

// Result codes of HXKRVEKServerCertRetrieve. Any other value is the non-zero
// completion code the controller returned, untranslated.
enum {
    kDownloadOk = 0,               // buffer and file hold the same bytes
    kDownloadLibraryFailure = -1,  // library failure, or a chunk could not be copied
    // The output file was not opened or not written, or the buffer not grown.
    kDownloadResourceFailure = 272,
    kDownloadBadChunkLength = 274,  // an answer announced more bytes than a response carries
    kDownloadTooLong = 275,         // the certificate does not fit the 16-bit total
    kDownloadNoCertificate = 276,   // the first answer carried no bytes: nothing to fetch
};

// Sends `length` bytes of `text` to the controller in chunks of at most 25 bytes.
VEK_EXPORT int32_t HXKRVEKClientCertDispatch(const uint8_t* text, uint32_t length);

// Fetches the controller's server certificate into the support-library block
// `*buffer` (grown as needed) and into the file at `path`.
VEK_EXPORT int32_t HXKRVEKServerCertRetrieve(uint8_t** buffer, uint32_t* length, const char* path);
