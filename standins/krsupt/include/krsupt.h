// Host support library stand-in (libkrsupt.so.3): memory blocks, product
// paths and INI values.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* HXAllocMem(uint32_t size);
void* HXReAllocMem(void* block, uint32_t size);
void HXFreeMem(void* block);
int32_t HXGetPathByProductIDandType(int32_t product_id, int32_t path_type, char* buffer,
                                    uint32_t* buffer_size);
int32_t HXWriteINIPathFileValue(const char* section, const char* key, int32_t value_type,
                                const void* value, uint32_t value_size, const char* path,
                                int32_t flag);

#ifdef __cplusplus
}
#endif
