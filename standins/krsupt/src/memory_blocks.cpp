// Placeholder until the real stand-in lands.
#include <cstdlib>
#include "krsupt.h"
#define KRSUPT_API __attribute__((visibility("default")))
extern "C" KRSUPT_API void* HXAllocMem(uint32_t size) { return std::malloc(size ? size : 1); }
extern "C" KRSUPT_API void* HXReAllocMem(void* block, uint32_t size) { return std::realloc(block, size ? size : 1); }
extern "C" KRSUPT_API void HXFreeMem(void* block) { std::free(block); }
