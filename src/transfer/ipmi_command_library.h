// The operations the transfer uses from the IPMI command library
// libkrvekkcs.so.3. Both return non-zero when the exchange completed (the
// response, with its completion code, is then in the record) and zero when it
// did not. The transfer always passes the same record as request and response.
#pragma once

#include <stdint.h>

#include "transfer/transfer.h"

#ifdef __cplusplus
extern "C" {
#endif

uint16_t KRHIPMCommand(IpmiCommandRecord* request, IpmiCommandRecord* response);
uint16_t KRHIPMCommandRetry(IpmiCommandRecord* request, IpmiCommandRecord* response,
                            int32_t retries);

#ifdef __cplusplus
}
#endif
