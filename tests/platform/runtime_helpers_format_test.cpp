// Formatting and integer-to-text conversion members, on guarded buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded_buffer.h"
#include "platform/runtime_helpers.h"

using namespace std::string_literals;
using vek::test::GuardedBuffer;

namespace {

// Far more than the 48 cells of a guarded buffer. It may be passed as a size only with text that
// fits the real buffer, and the helper must not touch cells just because the size claims they
// exist.
constexpr uint32_t kHuge = UINT32_MAX;
const std::string kInitial = "zzzzzzzzzz";

// A null format that the compiler's format checking does not see as one.
const char* NoFormat() {
    static const char* const no_format = nullptr;
    return no_format;
}

struct FormatCase {
    const char* name;
    // The size told to the helper, not the real size of the buffer, which stays at 48 cells so
    // that writes past this value can be seen.
    uint32_t size;
    uint32_t count;  // only _snprintf_s
    const char* format;
    const char* argument;
    int32_t result;
    // The text the buffer then starts with; nullopt: the buffer is untouched.
    std::optional<std::string> text;
};

// Checks the result, the text, and that no cell from `limit` on was written.
void ExpectFormatted(const FormatCase& c, int32_t result, const GuardedBuffer<char>& buffer,
                     size_t limit) {
    // A fresh buffer with the same start contents stands for the state before the call. When text
    // is expected, the cells between its terminator and `limit` are not compared, so a helper may
    // leave anything there. With nullopt every cell must match.
    const GuardedBuffer<char> before(kInitial);
    EXPECT_EQ(result, c.result);
    if (c.text) {
        EXPECT_EQ(buffer.Text(), *c.text);
        EXPECT_TRUE(buffer.SameFrom(before, limit)) << buffer;
    } else {
        EXPECT_EQ(buffer, before);
    }
}

TEST(RuntimeHelpersFormatting, Sprintf) {
    // The size must also hold the terminator: "abc" fits size 4 and is too long for size 3. Text
    // that is too long returns -1 and leaves an empty string, while size zero or a null format
    // returns -1 and writes nothing. The rows keep these apart as "" and nullopt.
    const std::vector<FormatCase> cases = {
        {"text shorter than size", 8, 0, "<%s>", "abc", 5, "<abc>"},
        {"text one below size", 4, 0, "%s", "abc", 3, "abc"},
        {"text exactly size long", 3, 0, "%s", "abc", -1, ""},
        {"text longer than size", 2, 0, "%s", "abc", -1, ""},
        {"empty text", 1, 0, "%s", "", 0, ""},
        {"huge size", kHuge, 0, "%s", "abc", 3, "abc"},
        {"size zero", 0, 0, "%s", "abc", -1, std::nullopt},
        {"null format", 8, 0, NoFormat(), "abc", -1, std::nullopt},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer<char> buffer(kInitial);
        const int32_t result = sprintf_s(buffer.data(), c.size, c.format, c.argument);
        // Capped at the real number of cells for the huge size; the limit is then 48 and no cell
        // is left to compare.
        ExpectFormatted(c, result, buffer, std::min<size_t>(c.size, buffer.kCells));
        EXPECT_EQ(sprintf_s(nullptr, c.size, "%s", c.argument), -1);
    }
}

TEST(RuntimeHelpersFormatting, SprintfEncodingErrorCountsAsTooLong) {
    // U+00E9 has no encoding in the "C" locale the test runs in.
    GuardedBuffer<char> buffer(kInitial);
    // The 'a' comes before the character that cannot be converted, so it may already be in the
    // buffer when formatting fails. The result must still be an empty string, as for text that is
    // too long.
    EXPECT_EQ(sprintf_s(buffer.data(), 16, "a%lsb", L"\u00e9"), -1);
    EXPECT_EQ(buffer.Text(), "");
    EXPECT_TRUE(buffer.SameFrom(GuardedBuffer<char>(kInitial), 16)) << buffer;
}

// The count includes the terminator, and the result is the length of the full text, not of what
// was stored: "abcdef" with count 3 stores "ab" and returns 6. With a count above the size the
// text must fit whole: size 4 takes "abc", but "abcd" gives -1. Unlike sprintf_s, that refusal
// does not empty the buffer.
TEST(RuntimeHelpersFormatting, Snprintf) {
    // Count bounds the output as long as it stays within size; whatever would
    // run past size is refused and leaves the buffer alone.
    const std::vector<FormatCase> cases = {
        {"count below size, text fits", 8, 5, "%s", "abc", 3, "abc"},
        {"count below size, text truncated", 8, 3, "%s", "abcdef", 6, "ab"},
        {"count equal to size, text truncated", 4, 4, "%s", "abcdef", 6, "abc"},
        {"count zero writes nothing", 8, 0, "%s", "abc", 3, std::nullopt},
        {"count above size, text fits", 4, 10, "%s", "abc", 3, "abc"},
        {"count above size, text does not fit", 4, 10, "%s", "abcd", -1, std::nullopt},
        {"huge count, text fits", 8, kHuge, "<%s>", "abc", 5, "<abc>"},
        {"huge count, text does not fit", 8, kHuge, "%s", "abcdefghij", -1, std::nullopt},
        {"size zero", 0, 0, "%s", "abc", -1, std::nullopt},
        {"null format", 8, 4, NoFormat(), "abc", -1, std::nullopt},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer<char> buffer(kInitial);
        const int32_t result = _snprintf_s(buffer.data(), c.size, c.count, c.format, c.argument);
        // The count limits writing as well as the size does. With size 8 and count 3, cells from
        // index 3 on must be unchanged although the size would allow them.
        ExpectFormatted(c, result, buffer, std::min<size_t>({c.size, c.count, buffer.kCells}));
        EXPECT_EQ(_snprintf_s(nullptr, c.size, c.count, "%s", c.argument), -1);
    }
}

TEST(RuntimeHelpersFormatting, SnprintfEncodingError) {
    // One count lies below the size of 16 and one above it, since the two are handled differently.
    for (uint32_t count : {8u, 100u}) {
        SCOPED_TRACE(count);
        GuardedBuffer<char> buffer(kInitial);
        EXPECT_EQ(_snprintf_s(buffer.data(), 16, count, "%ls", L"\u00e9"), -1);
        // For count 8 the first eight cells may hold anything after the error and are not
        // compared. For count 100 the limit is 0, so the whole buffer must be untouched.
        EXPECT_TRUE(buffer.SameFrom(GuardedBuffer<char>(kInitial), count < 16 ? count : 0))
            << buffer;
    }
}

struct ConversionCase {
    const char* name;
    // 64 bits wide so that one table type can hold both INT32_MIN and UINT32_MAX without changing
    // their value.
    int64_t value;  // cast to the member's 32-bit type
    int32_t radix;
    uint32_t size;
    int32_t result;
    std::string written;  // leading cells after the call
};

// Shared by the signed and the unsigned member. `member` is a small adapter that narrows the value
// and passes the other arguments on.
template <typename Member>
void RunConversionCases(const std::vector<ConversionCase>& cases, Member member) {
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer<char> buffer(kInitial);
        const GuardedBuffer<char> expected = buffer.After(c.written);
        EXPECT_EQ(member(c.value, buffer.data(), c.size, c.radix), c.result);
        // All 48 cells are compared, so a conversion may not use the buffer as working space. For
        // 255 in size 4 the cells must be "255", a zero, and then the remaining z's. A row with an
        // empty `written` expects no change at all.
        EXPECT_EQ(buffer, expected);
        // The missing buffer is reported ahead of a size that is too small: 255 into size 3 gives
        // ERANGE with a buffer but EINVAL without one.
        EXPECT_EQ(member(c.value, nullptr, c.size, c.radix), EINVAL);
    }
}

const std::string kThirtyTwoOnes(32, '1');

TEST(RuntimeHelpersConversion, Ltoa) {
    // Radix 2, 8 and 16 show the 32-bit pattern, so -1 becomes 32 ones, eight f's, or a 3 and ten
    // 7s (2 + 30 bits). Radix 10 and other radixes show a signed decimal. Zero has no set bit to
    // start from in radix 2, so it gives an empty string and fits size 1. "ffffffff" needs 9
    // cells, so size 8 gives ERANGE.
    const std::vector<ConversionCase> cases = {
        {"-1 in radix 2", -1, 2, 40, 0, kThirtyTwoOnes + "\0"s},
        {"-1 in radix 16", -1, 16, 40, 0, "ffffffff\0"s},
        {"-1 in radix 8", -1, 8, 40, 0, "37777777777\0"s},
        {"-1 in radix 10", -1, 10, 40, 0, "-1\0"s},
        {"other radix renders decimal", -42, 36, 40, 0, "-42\0"s},
        {"lowest value", INT32_MIN, 10, 40, 0, "-2147483648\0"s},
        {"lowest value in radix 2", INT32_MIN, 2, 40, 0, "1" + std::string(31, '0') + "\0"s},
        {"5 in radix 2 starts at the highest set bit", 5, 2, 40, 0, "101\0"s},
        {"0 in radix 2 is the empty string", 0, 2, 1, 0, "\0"s},
        {"0 in radix 10", 0, 10, 2, 0, "0\0"s},
        {"0 in radix 16", 0, 16, 2, 0, "0\0"s},
        {"255 fits with its terminator", 255, 10, 4, 0, "255\0"s},
        {"255 into size 3", 255, 10, 3, ERANGE, ""},
        {"ffffffff into size 8", -1, 16, 8, ERANGE, ""},
        {"size zero", 7, 10, 0, EINVAL, ""},
    };
    RunConversionCases(cases, [](int64_t value, char* buffer, uint32_t size, int32_t radix) {
        return _ltoa_s(static_cast<int32_t>(value), buffer, size, radix);
    });
}

TEST(RuntimeHelpersConversion, Ultoa) {
    // 3000000000 lies above INT32_MAX, so treating it as signed would print -1294967296. Radix 0
    // falls back to decimal just as radix 36 does for the signed member. The value 10 in radix 2
    // has four digits and needs 5 cells; with 4 it is refused and nothing is written.
    const std::vector<ConversionCase> cases = {
        {"highest value in radix 10", UINT32_MAX, 10, 40, 0, "4294967295\0"s},
        {"highest value in radix 2", UINT32_MAX, 2, 40, 0, kThirtyTwoOnes + "\0"s},
        {"highest value in radix 16", UINT32_MAX, 16, 40, 0, "ffffffff\0"s},
        {"highest value in radix 8", UINT32_MAX, 8, 40, 0, "37777777777\0"s},
        {"other radix renders unsigned decimal", 3000000000u, 0, 40, 0, "3000000000\0"s},
        {"0 in radix 2 is the empty string", 0, 2, 1, 0, "\0"s},
        {"0 in radix 8", 0, 8, 2, 0, "0\0"s},
        {"10 in radix 2", 10, 2, 5, 0, "1010\0"s},
        {"10 in radix 2 into size 4", 10, 2, 4, ERANGE, ""},
        {"size zero", 7, 10, 0, EINVAL, ""},
    };
    // The cast keeps each value of this table, as all lie between 0 and UINT32_MAX.
    RunConversionCases(cases, [](int64_t value, char* buffer, uint32_t size, int32_t radix) {
        return _ultoa_s(static_cast<uint32_t>(value), buffer, size, radix);
    });
}

}  // namespace
