// The OEM certificate command (network function 0x30, command 0xDB) as it
// travels in an IpmiCommandRecord: the record's fixed fields, the layout of
// the request and response data bytes, the chunk sizes, the controller's
// completion codes and the upload's pace.
#pragma once

#include <cstdint>

#include "transfer/transfer.h"

namespace vek::transfer {

// Record fields outside the data bytes.
enum : uint32_t {
    kIpmiRequestType = 11,
    kBmcResponderAddress = 0x20,         // the BMC's slave address
    kDownloadControlWord = 0xFFFFFFFFu,  // the upload leaves the control word 0
};

// Data bytes of a request (from the record's offset 32).
enum : uint32_t {
    kDataNetFn = 0,
    kDataCommand = 1,
    kDataDirection = 2,
    kDataCertificateKind = 3,
    kDataTotalLength = 4,
    kDataChunkLength = 6,
    kDataOffset = 8,
    kDataChunk = 10,
};

// Data bytes of a response.
enum : uint32_t {
    kResponseCompletionCodeIndex = 2,
    kResponseChunkLengthIndex = 5,  // download only
    kResponseChunkIndex = 7,        // download only
};

enum : uint8_t {
    kCertCommandNetFnLun = 0xC0,  // network function 0x30 << 2, LUN 0
    kCertCommand = 0xDB,
};

// Data bytes 2 and 3: which way the certificate goes, and which one it is.
enum : uint8_t {
    kDirectionUpload = 0x00,
    kDirectionDownload = 0x01,
    kServerCertificate = 0x00,
    kClientCertificate = 0x01,
};

// Completion codes the upload tells apart; any other non-zero one is passed on.
enum : uint8_t {
    kCompletionOk = 0x00,
    kCompletionUnsupportedOem = 0x03,
    kCompletionNodeBusy = 0xC0,  // still busy after the library's retries
    kCompletionInvalidCommand = 0xC1,
    kCompletionTimeout = 0xC3,  // timed out while processing: "not now" rather than "no"
};

enum : uint32_t {
    kCertRequestHeaderLength = 10,  // netfn, cmd, 2 selector bytes, total, length, offset
    kUploadChunkMax = 25,           // certificate bytes per upload request
    kUploadResponseLength = 7,
    kDownloadChunkSize = 27,  // certificate bytes asked for per download request
    kDownloadResponseLength = 35,
    // The most chunk bytes a download response can carry, from data byte 7 on.
    kMaxAnsweredChunk = kDownloadResponseLength - kResponseChunkIndex,
    // Total length and offset are 16-bit on the wire, in both directions.
    kMaxCertificateTextLength = 0xFFFF,
};

// The upload's pace: the time limit measured from its start, and how often
// the IPMI command library re-sends a command the controller answers busy.
enum : uint32_t {
    kUploadTimeLimitSeconds = 60,
    kUploadRetries = 180,
};

// A download answer shorter than the chunk asked for is the certificate's
// last; a full one means more may follow.
constexpr bool IsLastDownloadChunk(uint32_t chunk_length) {
    return chunk_length < kDownloadChunkSize;
}

inline void PutLittleEndian16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

inline uint16_t GetLittleEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Fills data bytes 0 to 9 of a certificate command request.
inline void WriteCertificateRequestHeader(IpmiCommandRecord& record, uint8_t direction,
                                          uint8_t certificate_kind, uint16_t total_length,
                                          uint16_t chunk_length, uint16_t offset) {
    record.data[kDataNetFn] = kCertCommandNetFnLun;
    record.data[kDataCommand] = kCertCommand;
    record.data[kDataDirection] = direction;
    record.data[kDataCertificateKind] = certificate_kind;
    PutLittleEndian16(&record.data[kDataTotalLength], total_length);
    PutLittleEndian16(&record.data[kDataChunkLength], chunk_length);
    PutLittleEndian16(&record.data[kDataOffset], offset);
}

}  // namespace vek::transfer
