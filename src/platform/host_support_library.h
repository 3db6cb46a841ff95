// The operations the tool uses from the host support library libkrsupt.so.3.
// Blocks from HXAllocMem/HXReAllocMem are released with HXFreeMem by whoever
// receives them. Valid C (C11) as well as C++.
#pragma once

#include <stdint.h>

// The names of the INI writer's temporary files.
#include "krsupt/ini_temporary_files.h"

#ifdef __cplusplus
extern "C" {
#endif

void* HXAllocMem(uint32_t size);
// Null on failure; the old block then still belongs to the caller.
void* HXReAllocMem(void* block, uint32_t size);
void HXFreeMem(void* block);

// 0 with a zero-terminated path in `buffer`, non-zero on failure.
int32_t HXGetPathByProductIDandType(int32_t product_id, int32_t path_type, char* buffer,
                                    uint32_t* buffer_size);

int32_t HXWriteINIPathFileValue(const char* section, const char* key, int32_t value_type,
                                const void* value, uint32_t value_size, const char* path,
                                int32_t flag);

#ifdef __cplusplus
}

#include <memory>

namespace vek::platform {

// Owner of a host support block: released with HXFreeMem.
struct HostBlockDeleter {
    void operator()(void* block) const { HXFreeMem(block); }
};
template <typename T>
using HostBlockPtr = std::unique_ptr<T, HostBlockDeleter>;

}  // namespace vek::platform
#endif

// Identifiers the tool asks the library for (32-bit int constants, in C as in C++).
enum {
    kHostProductIdAgent = 34,
    kHostPathTypeAgentDirectory = 64,
    kIniValueTypeText = 1,
    kIniFlagCreateFile = 1,
};
