/*
 * Implements the host library's allocation calls over malloc and keeps one shared state: the live
 * blocks with their sizes, the re-allocation sizes asked for, the chosen failure point and the
 * count of null releases. The exported C functions at the end update that state, and the functions
 * in the test namespace set or read it. Since it outlasts a single test, a test resets it before
 * counting calls or choosing a failure.
 */
#include "support/failing_host_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "platform/host_support_library.h"

namespace vek::test {
namespace {

struct State {
    std::map<const void*, std::uint32_t> live;
    std::vector<std::uint32_t> reallocation_sizes;
    // The largest index is never reached in practice, so by default no re-allocation is made to
    // fail.
    std::size_t fail_at = std::numeric_limits<std::size_t>::max();
    std::size_t null_releases = 0;
};

State& TheState() {
    static State state;
    return state;
}

// A pointer the double never handed out (or already took back) is a fault of
// the caller; stop at once rather than corrupt the heap.
void RequireLive(const void* block, const char* operation) {
    if (TheState().live.count(block) == 0) {
        std::fprintf(stderr, "%s: %p is not a live block\n", operation, block);
        std::abort();
    }
}

void* NewBlock(std::uint32_t size) {
    // malloc(0) may answer null; a block of size 0 is still a block.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) TheState().live[block] = size;
    return block;
}

}  // namespace

void ResetHostSupport() {
    State& state = TheState();
    state.reallocation_sizes.clear();
    state.fail_at = std::numeric_limits<std::size_t>::max();
    // The live map stays as it is, because blocks from before the reset must still be recognised
    // when they are released.
    state.null_releases = 0;
}

void FailReAllocationAt(std::size_t call_index) {
    TheState().fail_at = call_index;
}

const std::vector<std::uint32_t>& ReAllocationSizes() {
    return TheState().reallocation_sizes;
}

std::size_t LiveBlockCount() {
    return TheState().live.size();
}

std::uint32_t LiveBlockSize(const void* block) {
    auto found = TheState().live.find(block);
    return found == TheState().live.end() ? 0 : found->second;
}

std::size_t NullReleaseCount() {
    return TheState().null_releases;
}

}  // namespace vek::test

using vek::test::TheState;

extern "C" void* HXAllocMem(uint32_t size) {
    return vek::test::NewBlock(size);
}

extern "C" void* HXReAllocMem(void* block, uint32_t size) {
    auto& state = TheState();
    // The number of sizes recorded so far is this call's index, so it is read before the push.
    // Failed calls and calls with a null block count too.
    const std::size_t index = state.reallocation_sizes.size();
    state.reallocation_sizes.push_back(size);
    if (block != nullptr) vek::test::RequireLive(block, "HXReAllocMem");
    // Only the call with exactly this index fails; with fail_at 1 the second call answers null and
    // the third works again.
    if (index == state.fail_at) return nullptr;
    void* moved = vek::test::NewBlock(size);
    if (moved == nullptr) return nullptr;
    if (block != nullptr) {
        const std::uint32_t old_size = state.live[block];
        // Copies the smaller size: growing from 16 to 64 bytes copies 16, and so does shrinking
        // from 64 to 16. Bytes beyond the old size stay uninitialised.
        std::memcpy(moved, block, old_size < size ? old_size : size);
        state.live.erase(block);
        std::free(block);
    }
    return moved;
}

extern "C" void HXFreeMem(void* block) {
    if (block == nullptr) {
        ++TheState().null_releases;
        return;
    }
    vek::test::RequireLive(block, "HXFreeMem");
    TheState().live.erase(block);
    std::free(block);
}

// The agent's directory and the INI writer are not what this double is for.
extern "C" int32_t HXGetPathByProductIDandType(int32_t, int32_t, char*, uint32_t*) {
    return -1;
}

extern "C" int32_t HXWriteINIPathFileValue(const char*, const char*, int32_t, const void*, uint32_t,
                                           const char*, int32_t) {
    return -1;
}
