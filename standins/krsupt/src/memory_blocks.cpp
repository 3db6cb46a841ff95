// Memory blocks: malloc'd storage behind a small header that records the
// requested size and marks the block as this library's.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krsupt.h"

namespace {

// Sits in front of the caller's bytes. Its alignment keeps the caller's part
// as aligned as malloc's own result.
struct alignas(std::max_align_t) BlockHeader {
    uint32_t size;
    uint32_t tag;
};

constexpr uint32_t kLiveTag = 0x4B525342;   // "KRSB"
constexpr uint32_t kFreedTag = 0x64656164;  // written on release, so a second release is caught
// New bytes get this pattern instead of whatever malloc had there, which is
// often zero and would hide a caller that relies on cleared memory.
constexpr unsigned char kFreshByte = 0xA5;

void* CallerPart(BlockHeader* header) {
    return header + 1;
}

// The header of a block handed out earlier; anything else ends the process,
// because releasing or resizing a foreign pointer would corrupt the heap.
BlockHeader* HeaderOf(void* block, const char* operation) {
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->tag != kLiveTag) {
        std::fprintf(stderr, "krsupt: %s: %p is not a live block of this library\n", operation,
                     block);
        std::abort();
    }
    return header;
}

}  // namespace

extern "C" KRSUPT_API void* HXAllocMem(uint32_t size) {
    if (size > KRSUPT_MAX_BLOCK_SIZE) return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    header->tag = kLiveTag;
    std::memset(CallerPart(header), kFreshByte, size);
    return CallerPart(header);
}

extern "C" KRSUPT_API void* HXReAllocMem(void* block, uint32_t size) {
    if (block == nullptr) return HXAllocMem(size);
    BlockHeader* header = HeaderOf(block, "HXReAllocMem");
    if (size > KRSUPT_MAX_BLOCK_SIZE) return nullptr;
    const uint32_t old_size = header->size;
    // The requested size is never zero (the header is always there), so
    // realloc never releases the block: null really means the old block stays.
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
    if (moved == nullptr) return nullptr;
    moved->size = size;
    if (size > old_size) {
        std::memset(static_cast<unsigned char*>(CallerPart(moved)) + old_size, kFreshByte,
                    size - old_size);
    }
    return CallerPart(moved);
}

extern "C" KRSUPT_API void HXFreeMem(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = HeaderOf(block, "HXFreeMem");
    header->tag = kFreedTag;
    std::free(header);
}
