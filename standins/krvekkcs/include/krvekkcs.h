// IPMI command library stand-in (libkrvekkcs.so.3): sends one IPMI command,
// described by a KrIpmiRecord, to the management controller and puts the
// response into a record.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KRVEKKCS_API __attribute__((visibility("default")))

// The library's 72-byte request/response record; multi-byte fields little-endian.
typedef struct KrIpmiRecord {
    uint8_t reserved_head[12];
    uint32_t control_word;
    uint32_t request_type;      // 11: a request to the responder address below
    uint8_t responder_address;  // 0x20: the BMC
    uint8_t reserved_address[3];
    uint32_t request_data_length;   // 2..40 bytes of data: netfn<<2|lun, cmd, command data
    uint32_t response_data_length;  // in: room for the response (3..40); out: bytes written
    uint8_t data[40];  // request before the call; netfn<<2|lun, cmd, completion code, data after it
} KrIpmiRecord;

// Exchanges one command. Non-zero when the exchange completed (the response,
// whatever its completion code, is then in `response`); zero when the record
// is not one this library serves or no answer came (nothing written then),
// with errno saying why: ETIMEDOUT no answer in time (also once the
// controller never answered this process), ECONNREFUSED the controller
// refused the session, ENODEV nothing reached it (no interface, settings that
// cannot be used), EINVAL a record the library does not serve, EIO another failure.
KRVEKKCS_API uint16_t KRHIPMCommand(KrIpmiRecord* request, KrIpmiRecord* response);

// The same, re-sending up to `retries` times while the exchange times out or
// the controller answers busy (completion code 0xC0).
KRVEKKCS_API uint16_t KRHIPMCommandRetry(KrIpmiRecord* request, KrIpmiRecord* response,
                                         int32_t retries);

#ifdef __cplusplus
}
#endif
