// Writing and reading the fields of the certificate command inside an
// IpmiCommandRecord's data bytes.
#pragma once

#include <cstdint>

#include "transfer/transfer.h"

namespace vek::transfer {

// Data bytes of the certificate command request (after the record's offset 32).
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
