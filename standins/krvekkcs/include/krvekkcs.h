// IPMI command library stand-in (libkrvekkcs.so.3).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The library's 72-byte request/response record; multi-byte fields little-endian.
typedef struct KrIpmiRecord {
    uint8_t reserved_head[12];
    uint32_t control_word;
    uint32_t request_type;
    uint8_t responder_address;
    uint8_t reserved_address[3];
    uint32_t request_data_length;
    uint32_t response_data_length;
    uint8_t data[40];
} KrIpmiRecord;

uint16_t KRHIPMCommand(KrIpmiRecord* request, KrIpmiRecord* response);
uint16_t KRHIPMCommandRetry(KrIpmiRecord* request, KrIpmiRecord* response, int32_t retries);

#ifdef __cplusplus
}
#endif
