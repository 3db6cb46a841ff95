// Placeholder until the real stand-in lands.
#include "krsupt.h"
extern "C" __attribute__((visibility("default"))) int32_t HXWriteINIPathFileValue(const char*, const char*, int32_t, const void*, uint32_t, const char*, int32_t) { return 1; }
