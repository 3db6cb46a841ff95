// Placeholder until the real stand-in lands.
#include "krvekkcs.h"
extern "C" __attribute__((visibility("default"))) uint16_t KRHIPMCommand(KrIpmiRecord*, KrIpmiRecord*) { return 0; }
extern "C" __attribute__((visibility("default"))) uint16_t KRHIPMCommandRetry(KrIpmiRecord*, KrIpmiRecord*, int32_t) { return 0; }
