/*
 * Checks allocation, resizing and release through the bytes of the blocks themselves. A test fills
 * a block with a seeded pattern, makes a call and compares the pattern, so lost or overwritten
 * content shows up as a mismatch. Ownership follows the result of a resize: a non-null result
 * replaces the old pointer, while null leaves the old block with the caller, who must still
 * release it. Steps that limit memory or end the process run in a child.
 */
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "krsupt.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature.
#define KRSUPT_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse the call
// within the same condition.
#define KRSUPT_TEST_UNDER_ASAN 1
#endif
#endif

namespace {

// The result wraps modulo 256: index 9 with seed 7 gives 286, stored as 30. As 31 is odd, the
// values repeat only every 256 bytes, so content shifted by less than that does not match.
unsigned char PatternByte(size_t index, unsigned seed) {
    return static_cast<unsigned char>(index * 31 + seed);
}

void Fill(void* block, size_t size, unsigned seed) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) bytes[i] = PatternByte(i, seed);
}

// With size 0 nothing is read and the result is true, which the rows with an empty block rely on.
bool Holds(const void* block, size_t size, unsigned seed) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != PatternByte(i, seed)) return false;
    }
    return true;
}

// The first size past the limit and the largest one the parameter can carry; adding any overhead
// to the latter in 32 bits would wrap to a small number.
constexpr uint32_t kTooLarge[] = {KRSUPT_MAX_BLOCK_SIZE + 1u, UINT32_MAX};

// Writing every byte shows the block is as large as asked (AddressSanitizer
// builds catch a short one); the alignment is what malloc itself promises.
TEST(HXAllocMem, GivesWritableAlignedBlocksOfEachSize) {
    for (uint32_t size : {0u, 1u, 3u, 25u, 256u, 512u, 4096u, 1u << 20}) {
        SCOPED_TRACE(size);
        void* block = HXAllocMem(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
        Fill(block, size, size);
        EXPECT_TRUE(Holds(block, size, size));
        HXFreeMem(block);
    }
}

// Both blocks are held at the same time, since an address may be reused once its block is
// released.
TEST(HXAllocMem, ZeroSizeGivesDistinctBlocks) {
    void* first = HXAllocMem(0);
    void* second = HXAllocMem(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    HXFreeMem(first);
    HXFreeMem(second);
}

TEST(HXAllocMem, RefusesSizesAboveTheLimit) {
    for (uint32_t size : kTooLarge) {
        SCOPED_TRACE(size);
        EXPECT_EQ(HXAllocMem(size), nullptr);
    }
}

struct ResizeCase {
    const char* name;
    uint32_t old_size;
    uint32_t new_size;
};

constexpr ResizeCase kResizeCases[] = {
    {"grow", 10, 100},  {"grow far", 25, 1u << 20}, {"shrink", 100, 10},    {"same size", 25, 25},
    {"to zero", 10, 0}, {"from zero", 0, 10},       {"zero to zero", 0, 0},
};

TEST(HXReAllocMem, KeepsTheContentThatBothSizesHold) {
    for (const ResizeCase& row : kResizeCases) {
        SCOPED_TRACE(row.name);
        void* block = HXAllocMem(row.old_size);
        ASSERT_NE(block, nullptr);
        Fill(block, row.old_size, 7);
        void* resized = HXReAllocMem(block, row.new_size);
        ASSERT_NE(resized, nullptr);
        // Only the shorter length is comparable: growing 10 to 100 and shrinking 100 to 10 both
        // check 10 bytes, and growing from zero checks none.
        EXPECT_TRUE(Holds(resized, std::min(row.old_size, row.new_size), 7));
        // Writes the whole new size, including bytes gained by growing, whose content is not
        // compared above.
        Fill(resized, row.new_size, 9);
        HXFreeMem(resized);
    }
}

TEST(HXReAllocMem, NullBlockAllocates) {
    for (uint32_t size : {0u, 1u, 512u}) {
        SCOPED_TRACE(size);
        void* block = HXReAllocMem(nullptr, size);
        ASSERT_NE(block, nullptr);
        Fill(block, size, 3);
        HXFreeMem(block);
    }
    // There is no old block here, so a refusal leaves nothing to release.
    for (uint32_t size : kTooLarge) EXPECT_EQ(HXReAllocMem(nullptr, size), nullptr);
}

TEST(HXReAllocMem, RefusedSizeLeavesTheOldBlockWithTheCaller) {
    void* block = HXAllocMem(64);
    ASSERT_NE(block, nullptr);
    Fill(block, 64, 5);
    for (uint32_t size : kTooLarge) {
        SCOPED_TRACE(size);
        EXPECT_EQ(HXReAllocMem(block, size), nullptr);
        EXPECT_TRUE(Holds(block, 64, 5));
    }
    // Still a live block: it can be resized and released as usual.
    void* grown = HXReAllocMem(block, 128);
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(Holds(grown, 64, 5));
    HXFreeMem(grown);
}

// A size within the limit that the system cannot supply: the address-space
// limit of a child process makes malloc itself fail.
TEST(HXReAllocMem, FailedAllocationLeavesTheOldBlockWithTheCaller) {
#ifdef KRSUPT_TEST_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    // 256 MiB cannot fit into the 64 MiB of headroom set below, while the later request for 8192
    // bytes can.
    constexpr uint32_t kUnavailable = 256u << 20;
    // Assertion failures recorded in a forked child would not reach the parent, so each step
    // reports through its own exit code.
    const int result = krsupt_test::RunInChild([] {
        void* block = HXAllocMem(4096);
        if (block == nullptr) return 10;
        Fill(block, 4096, 11);
        unsigned long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) return 11;
        std::fclose(statm);
        // The first field of statm is the total virtual size in pages, the quantity RLIMIT_AS
        // bounds. With 2000 pages of 4096 bytes the limit becomes 8192000 + 67108864 = 75300864
        // bytes.
        const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
        const struct rlimit address_space = {limit, limit};
        if (setrlimit(RLIMIT_AS, &address_space) != 0) return 12;

        if (HXReAllocMem(block, kUnavailable) != nullptr) return 1;
        if (!Holds(block, 4096, 11)) return 2;
        if (HXAllocMem(kUnavailable) != nullptr) return 3;
        void* grown = HXReAllocMem(block, 8192);
        if (grown == nullptr || !Holds(grown, 4096, 11)) return 4;
        HXFreeMem(grown);
        return 0;
    });
    EXPECT_EQ(result, 0) << "1: block returned, 2: old content lost, 3: allocation succeeded, "
                            "4: old block unusable afterwards, 10+: test set-up";
}

// Releasing null is silent and harmless: the process goes on without a word
// on standard error, and a live block keeps its bytes and stays the library's.
TEST(HXFreeMemDeathTest, IgnoresNull) {
    // The pattern "^$" demands an empty standard error, and the explicit exit with 0 shows that
    // control came back from the call.
    EXPECT_EXIT(
        {
            HXFreeMem(nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");

    void* block = HXAllocMem(32);
    ASSERT_NE(block, nullptr);
    Fill(block, 32, 4);
    HXFreeMem(nullptr);
    EXPECT_TRUE(Holds(block, 32, 4));
    void* grown = HXReAllocMem(block, 64);  // aborts unless the block is still live
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(Holds(grown, 32, 4));
    HXFreeMem(grown);
}

TEST(HXFreeMemDeathTest, StopsOnABlockThatIsNotTheLibrarys) {
#ifdef KRSUPT_TEST_UNDER_ASAN
    const char* message = "";  // the sanitizer reports the stray read first
#else
    const char* message = "not a live block";
#endif
    // The foreign block is allocated inside the statement, so it exists only in the child that
    // dies.
    EXPECT_DEATH(
        {
            void* foreign = std::malloc(64);
            HXFreeMem(foreign);
        },
        message);
}

}  // namespace
