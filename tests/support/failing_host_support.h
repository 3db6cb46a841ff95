// A host support library double for tests that must see what no real
// allocator shows on demand: a re-allocation that fails. It is linked in place
// of libkrsupt. Blocks come from malloc with exactly the size asked for (so a
// sanitizer sees any access past it), every block is tracked, and a
// re-allocation always moves the block, so a stale pointer does not go
// unnoticed either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vek::test {

// Forgets all recorded calls and the failure point (live blocks are kept).
void ResetHostSupport();

// Makes the re-allocation with this index (0 = the first after the reset)
// answer null, leaving the old block in place.
void FailReAllocationAt(std::size_t call_index);

// The sizes asked of HXReAllocMem since the reset, in order.
const std::vector<std::uint32_t>& ReAllocationSizes();

// Blocks handed out and not yet released.
std::size_t LiveBlockCount();
// Size of a live block; 0 for anything else.
std::uint32_t LiveBlockSize(const void* block);
// HXFreeMem calls with a null block since the reset.
std::size_t NullReleaseCount();

}  // namespace vek::test
