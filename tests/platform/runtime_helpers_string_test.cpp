// Copy, append, bounded copy, set, compare and tokenize members, and the
// bounded memory copy. Each case runs on a guarded buffer and compares every
// cell afterwards, so a write past the size or into a refused destination
// shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded_buffer.h"
#include "platform/runtime_helpers.h"

using namespace std::string_literals;
using vek::test::GuardedBuffer;
using vek::test::Widen;

namespace {

// Runs tables of calls through the string and memory members and checks both the answer and the
// cells left behind. A row goes to RunStringCases, where a lambda adapts it to the member's own
// parameters, so a narrow and a wide member share one table when their answers agree and get
// separate tables when they differ. Memory copy, comparison and tokenizing do not fit that shape
// and have their own loops or call sequences. In the tables 0 means done, and a refusal, EINVAL or
// ERANGE, goes with an empty `written`: the destination keeps its old contents.
constexpr uint32_t kHuge = UINT32_MAX;

// The length of `written` matters as much as its text: "abc\0"s stands for four cells including
// the terminator, "abc" for three without one, "" for no write at all. The s suffix keeps the
// zeros, which a plain literal would lose because std::string stops at the first one.
struct StringCase {
    const char* name;
    std::string initial;                // destination contents before the call
    // May claim more than the buffer holds: the kHuge rows show that a member goes by the length
    // of the text and not by what size would allow.
    uint32_t size;                      // size passed to the member
    std::optional<std::string> source;  // nullopt: a null source
    uint32_t count;                     // ignored by members without a count
    int32_t result;
    std::string written;  // leading cells after the call; the rest stay as they were
};

// Runs `cases` through `member` on a Char buffer, and once more with a null
// destination (which must answer EINVAL before any size test).
template <typename Char, typename Member>
void RunStringCases(const std::vector<StringCase>& cases, Member member) {
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer<Char> buffer(c.initial);
        // Taken before the call, so the expectation comes from the initial cells and not from what
        // the member did to them.
        const GuardedBuffer<Char> expected = buffer.After(c.written);
        // Named so that the pointer below stays valid for both calls. A null-source row gets an
        // empty string here that goes unused.
        const std::basic_string<Char> source = Widen<Char>(c.source.value_or(""));
        const Char* source_pointer = c.source ? source.c_str() : nullptr;
        EXPECT_EQ(member(buffer.data(), c.size, source_pointer, c.count), c.result);
        EXPECT_EQ(buffer, expected);
        // The same row without a destination. In the "size zero" copy row the call above answers
        // ERANGE and this one EINVAL, which fixes the order of the two tests inside the member.
        EXPECT_EQ(member(nullptr, c.size, source_pointer, c.count), EINVAL);
    }
}

// strcpy_s and wcscpy_s.
const std::vector<StringCase> kCopyCases = {
    {"fits with one cell to spare", "zzzzzz", 8, "abc", 0, 0, "abc\0"s},
    {"size exactly length + 1", "zzzzzz", 4, "abc", 0, 0, "abc\0"s},
    {"size equal to the length", "zzzzzz", 3, "abc", 0, ERANGE, ""},
    {"size zero", "zzzzzz", 0, "abc", 0, ERANGE, ""},
    {"empty source", "zzzzzz", 1, "", 0, 0, "\0"s},
    {"huge size, short source", "zzzzzz", kHuge, "abc", 0, 0, "abc\0"s},
    {"null source", "zzzzzz", 8, std::nullopt, 0, EINVAL, ""},
    {"null source and size zero", "zzzzzz", 0, std::nullopt, 0, EINVAL, ""},
};

// Size has to cover the text and its terminator: "abc" needs 3 + 1 = 4, so size 4 passes and size
// 3 is refused. A null source is tested before size, hence EINVAL and not ERANGE when both are
// bad.
TEST(RuntimeHelpersCopy, Strcpy) {
    // The unnamed last parameter drops the row's count, which this member does not take.
    RunStringCases<char>(kCopyCases, [](char* d, uint32_t s, const char* src, uint32_t) {
        return strcpy_s(d, s, src);
    });
}

// Sharing the table shows that size counts characters, not bytes: "abc" fits size 4 here too,
// although a wchar_t is wider than a char.
TEST(RuntimeHelpersCopy, Wcscpy) {
    RunStringCases<wchar_t>(kCopyCases, [](wchar_t* d, uint32_t s, const wchar_t* src, uint32_t) {
        return wcscpy_s(d, s, src);
    });
}

// strcat_s and wcscat_s.
const std::vector<StringCase> kAppendCases = {
    {"fits exactly", "ab", 5, "cd", 0, 0, "abcd\0"s},
    {"one cell short", "ab", 4, "cd", 0, ERANGE, ""},
    {"empty source", "ab", 3, "", 0, 0, "ab\0"s},
    {"into an empty destination", "", 3, "cd", 0, 0, "cd\0"s},
    {"destination not terminated within size", "abcdef", 4, "x", 0, ERANGE, ""},
    {"size zero", "ab", 0, "cd", 0, ERANGE, ""},
    {"huge size", "ab", kHuge, "cd", 0, 0, "abcd\0"s},
    {"null source", "ab", 8, std::nullopt, 0, EINVAL, ""},
    {"null source and size zero", "ab", 0, std::nullopt, 0, EINVAL, ""},
};

// The room needed is old length + source length + 1: "ab" and "cd" take 2 + 2 + 1 = 5 cells, so
// size 4 is refused. The old length is looked for only within size; "abcdef" with size 4 has no
// terminator in its first four cells and is refused as well.
TEST(RuntimeHelpersAppend, Strcat) {
    RunStringCases<char>(kAppendCases, [](char* d, uint32_t s, const char* src, uint32_t) {
        return strcat_s(d, s, src);
    });
}

TEST(RuntimeHelpersAppend, Wcscat) {
    RunStringCases<wchar_t>(kAppendCases, [](wchar_t* d, uint32_t s, const wchar_t* src, uint32_t) {
        return wcscat_s(d, s, src);
    });
}

// The test is length + count + 1 against size: "ab" with count 3 needs 6 cells, so size 5 is
// refused although "abc" and its terminator would take only 4. The sum must not be formed in 32
// bits: 2 + (kHuge - 1) + 1 would wrap to 1 and seem to fit size 8, and 2 + kHuge + 1 would wrap
// to 2.
TEST(RuntimeHelpersAppend, Strncat) {
    // Room is reserved for the whole count, even when the source is shorter.
    const std::vector<StringCase> cases = {
        {"count characters fit exactly", "ab", 5, "cdef", 2, 0, "abcd\0"s},
        {"count characters one cell short", "ab", 4, "cdef", 2, ERANGE, ""},
        {"short source still needs room for count", "ab", 5, "c", 3, ERANGE, ""},
        {"short source with room for count", "ab", 6, "c", 3, 0, "abc\0"s},
        {"count zero", "ab", 3, "cd", 0, 0, "ab\0"s},
        {"enormous count is refused, not wrapped", "ab", kHuge, "cd", kHuge, ERANGE, ""},
        {"count that wraps with the length", "ab", 8, "cd", kHuge - 1, ERANGE, ""},
        {"destination not terminated within size", "abcdef", 4, "x", 1, ERANGE, ""},
        {"size zero", "ab", 0, "cd", 1, ERANGE, ""},
        {"null source", "ab", 8, std::nullopt, 1, EINVAL, ""},
        {"null source and size zero", "ab", 0, std::nullopt, 1, EINVAL, ""},
    };
    RunStringCases<char>(cases, [](char* d, uint32_t s, const char* src, uint32_t n) {
        return strncat_s(d, s, src, n);
    });
}

// Here the smaller of count and source length decides: "ab" plus "c" with count 10 needs 2 + 1 + 1
// = 4 cells and fits size 4, where strncat_s would refuse. Size zero also differs: EINVAL here,
// ERANGE there. These differences are why the two members cannot share a table.
TEST(RuntimeHelpersAppend, Wcsncat) {
    // Refused only when the appended text and terminator would not fit: a
    // count beyond size is fine while the source is short enough.
    const std::vector<StringCase> cases = {
        {"count characters fit exactly", "ab", 5, "cdef", 2, 0, "abcd\0"s},
        {"count characters one cell short", "ab", 4, "cdef", 2, ERANGE, ""},
        {"short source with a count beyond size", "ab", 4, "c", 10, 0, "abc\0"s},
        {"huge count, source fits", "ab", 5, "cd", kHuge, 0, "abcd\0"s},
        {"huge count, source does not fit", "ab", 5, "cdefgh", kHuge, ERANGE, ""},
        {"count zero", "ab", 3, "cd", 0, 0, "ab\0"s},
        {"destination fills size", "abcd", 4, "x", 1, ERANGE, ""},
        {"size zero", "ab", 0, "cd", 1, EINVAL, ""},
        {"null source", "ab", 8, std::nullopt, 1, EINVAL, ""},
    };
    RunStringCases<wchar_t>(cases, [](wchar_t* d, uint32_t s, const wchar_t* src, uint32_t n) {
        return wcsncat_s(d, s, src, n);
    });
}

// Count has to stay below size, so 4 passes with size 5 while 5 is refused with EINVAL. Exactly
// count cells are written: "ab" with count 4 gets two zeros, and "abcdef" with count 3 leaves
// "abc" followed by the old 'z', so a caller cannot rely on a terminator.
TEST(RuntimeHelpersBoundedCopy, Strncpy) {
    const std::vector<StringCase> cases = {
        {"shorter source is padded to count", "zzzzzz", 5, "ab", 4, 0, "ab\0\0"s},
        {"longer source gets no terminator", "zzzzzz", 5, "abcdef", 3, 0, "abc"},
        {"count zero writes nothing", "zzzzzz", 1, "ab", 0, 0, ""},
        {"count equal to size", "zzzzzz", 5, "ab", 5, EINVAL, ""},
        {"count above size", "zzzzzz", 5, "ab", 9, EINVAL, ""},
        {"size zero", "zzzzzz", 0, "ab", 0, EINVAL, ""},
        {"size zero with a count", "zzzzzz", 0, "ab", 3, EINVAL, ""},
        {"null source", "zzzzzz", 5, std::nullopt, 2, EINVAL, ""},
    };
    RunStringCases<char>(cases, [](char* d, uint32_t s, const char* src, uint32_t n) {
        return strncpy_s(d, s, src, n);
    });
}

// Unlike strncpy_s, count may equal size, and then "abcdefg" fills all five cells with no
// terminator. A larger count answers ERANGE, not EINVAL, but a null source is tested first: with
// count 9 and size 5 it still gives EINVAL.
TEST(RuntimeHelpersBoundedCopy, Wcsncpy) {
    // wcsncpy writes count characters: a count up to size is kept, beyond it
    // refused.
    const std::vector<StringCase> cases = {
        {"shorter source is padded to count", "zzzzzz", 5, "ab", 4, 0, "ab\0\0"s},
        {"longer source gets no terminator", "zzzzzz", 5, "abcdef", 3, 0, "abc"},
        {"count equal to size fills it", "zzzzzz", 5, "abcdefg", 5, 0, "abcde"},
        {"padding up to size", "zzzzzz", 5, "a", 5, 0, "a\0\0\0\0"s},
        {"count above size", "zzzzzz", 5, "ab", 6, ERANGE, ""},
        {"huge count", "zzzzzz", 5, "ab", kHuge, ERANGE, ""},
        {"count zero writes nothing", "zzzzzz", 1, "ab", 0, 0, ""},
        {"size zero", "zzzzzz", 0, "ab", 0, EINVAL, ""},
        {"null source", "zzzzzz", 5, std::nullopt, 2, EINVAL, ""},
        {"null source and count above size", "zzzzzz", 5, std::nullopt, 9, EINVAL, ""},
    };
    RunStringCases<wchar_t>(cases, [](wchar_t* d, uint32_t s, const wchar_t* src, uint32_t n) {
        return wcsncpy_s(d, s, src, n);
    });
}

// "abc" has its terminator in the fourth cell, so size 4 is enough and size 3 is refused before
// any character changes. The "\0" in `written` is the terminator that was there already.
TEST(RuntimeHelpersSet, Wcsset) {
    // The string's length bounds the write; it must end within size.
    const std::vector<StringCase> cases = {
        {"every character, terminator kept", "abc", 8, "", 0, 0, "xxx\0"s},
        {"terminator in the last cell", "abc", 4, "", 0, 0, "xxx\0"s},
        {"size equal to the length: no terminator within size", "abc", 3, "", 0, EINVAL, ""},
        {"size below the length", "abc", 1, "", 0, EINVAL, ""},
        {"empty string", "", 8, "", 0, 0, "\0"s},
        {"empty string, size 1", "", 1, "", 0, 0, "\0"s},
        {"size zero", "abc", 0, "", 0, EINVAL, ""},
    };
    // The source is ignored, but the rows give "" and not nullopt, since nullopt is the mark for a
    // null source.
    RunStringCases<wchar_t>(cases, [](wchar_t* d, uint32_t s, const wchar_t*, uint32_t) {
        return _wcsset_s(d, s, L'x');
    });
}

// Count alone bounds the write here, not the string's length: count 5 on "abc" also replaces the
// terminator and one cell after it, leaving "xxxxx" unterminated. Count may equal size (8) but not
// pass it (9).
TEST(RuntimeHelpersSet, Wcsnset) {
    const std::vector<StringCase> cases = {
        {"count below the length", "abc", 8, "", 2, 0, "xxc\0"s},
        {"count beyond the length overwrites the terminator", "abc", 8, "", 5, 0, "xxxxx"},
        {"count equal to size", "abc", 8, "", 8, 0, "xxxxxxxx"},
        {"count above size", "abc", 8, "", 9, ERANGE, ""},
        {"huge count", "abc", 8, "", kHuge, ERANGE, ""},
        {"count zero", "abc", 8, "", 0, 0, ""},
        {"size zero", "abc", 0, "", 1, EINVAL, ""},
    };
    RunStringCases<wchar_t>(cases, [](wchar_t* d, uint32_t s, const wchar_t*, uint32_t n) {
        return _wcsnset_s(d, s, L'x', n);
    });
}

TEST(RuntimeHelpersMemcpy, Table) {
    struct MemcpyCase {
        const char* name;
        uint32_t destination_size;
        // A flag is enough, because the other rows all copy from the same array and differ only in
        // count.
        bool null_source;
        uint32_t count;
        int32_t result;
        std::string written;
    };
    // A count of zero is refused with ERANGE instead of succeeding as a copy of nothing. A null
    // source comes before that test, so null with count zero gives EINVAL.
    const std::vector<MemcpyCase> cases = {
        {"count below size", 8, false, 3, 0, "abc"},
        {"count equal to size", 4, false, 4, 0, "abcd"},
        {"count above size", 3, false, 4, ERANGE, ""},
        {"count zero", 8, false, 0, ERANGE, ""},
        {"size zero", 0, false, 1, ERANGE, ""},
        {"embedded zeros are copied", 8, false, 6, 0, "abcd\0f"s},
        {"null source", 8, true, 3, EINVAL, ""},
        {"null source and count zero", 8, true, 0, EINVAL, ""},
    };
    // The escape ends at 'f', which is no octal digit, so the array holds a zero between 'd' and
    // 'f'. A copy that stopped there like a string copy would fail the count 6 row.
    const char source[] = "abcd\0fgh";
    for (const MemcpyCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer<char> buffer("zzzzzzzz");
        const GuardedBuffer<char> expected = buffer.After(c.written);
        EXPECT_EQ(VEKmemcpy_s(buffer.data(), c.destination_size, c.null_source ? nullptr : source,
                              c.count),
                  c.result);
        EXPECT_EQ(buffer, expected);
        // Passes the real source even in the null-source rows, so EINVAL can only come from the
        // missing destination.
        EXPECT_EQ(VEKmemcpy_s(nullptr, c.destination_size, source, c.count), EINVAL);
    }
}

// Both directions are needed. Copying "abcde" two cells up from front to back would read cells
// already overwritten and give "abababah"; copying "bcdeh" three cells down from back to front
// would give "ehdehdeh".
TEST(RuntimeHelpersMemcpy, OverlapCopiesTheSourceAsItWas) {
    GuardedBuffer<char> buffer("abcdefgh");
    EXPECT_EQ(VEKmemcpy_s(buffer.data() + 2, 6, buffer.data(), 5), 0);
    EXPECT_EQ(buffer, GuardedBuffer<char>("ababcdeh"));
    EXPECT_EQ(VEKmemcpy_s(buffer.data(), 8, buffer.data() + 3, 5), 0);
    EXPECT_EQ(buffer, GuardedBuffer<char>("bcdehdeh"));
}

TEST(RuntimeHelpersCompare, Strcmpcase) {
    struct CompareCase {
        const char* name;
        const char* left;
        const char* right;
        uint32_t count;
        int sign;  // -1, 0 or 1
    };
    // The unequal rows mix cases on purpose: "abc" against "ABD" must be negative, while raw
    // character codes would make 'a' greater than 'A' and the answer positive. With count kHuge
    // the comparison has to end at the terminators, or it would run past both literals.
    const std::vector<CompareCase> cases = {
        {"equal ignoring case", "Hello", "hELLO", 5, 0},
        {"left below right", "abc", "ABD", 3, -1},
        {"left above right", "abd", "ABC", 3, 1},
        {"difference after count", "abcX", "ABCy", 3, 0},
        {"shorter left", "ab", "abc", 3, -1},
        {"count zero", "a", "b", 0, 0},
        {"huge count stops at the terminator", "abc", "ABC", kHuge, 0},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t result = strcmpcase_s(c.left, c.right, c.count);
        // Only the sign is compared, as the size of the result is not fixed: 7 becomes 1 - 0 = 1
        // and -7 becomes 0 - 1 = -1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
    // A missing argument answers EINVAL, which reads like "left is greater".
    EXPECT_EQ(strcmpcase_s(nullptr, "a", 1), EINVAL);
    EXPECT_EQ(strcmpcase_s("a", nullptr, 1), EINVAL);
    // Count zero makes two real strings equal, yet it does not excuse missing ones.
    EXPECT_EQ(strcmpcase_s(nullptr, nullptr, 0), EINVAL);
}

// The calls alternate so that a position kept inside the member, instead of in the caller's
// context, would mix the strings up. Runs of delimiters count as one and leading ones are skipped:
// "b;;c" gives "b" then "c", and ";x;y" starts with "x".
TEST(RuntimeHelpersTokenize, TwoStringsInTurnKeepTheirOwnContext) {
    // Arrays, not pointers to literals, because tokenizing writes terminators into the text.
    char first[] = "a,b;;c";
    char second[] = ";x;y";
    char* first_context = nullptr;
    char* second_context = nullptr;
    EXPECT_STREQ(strtok_s(first, ",;", &first_context), "a");
    EXPECT_STREQ(strtok_s(second, ";", &second_context), "x");
    EXPECT_STREQ(strtok_s(nullptr, ",;", &first_context), "b");
    EXPECT_STREQ(strtok_s(nullptr, ";", &second_context), "y");
    EXPECT_STREQ(strtok_s(nullptr, ",;", &first_context), "c");
    // The end of the text is reported as null, not as an empty token.
    EXPECT_EQ(strtok_s(nullptr, ",;", &first_context), nullptr);
    EXPECT_EQ(strtok_s(nullptr, ";", &second_context), nullptr);

    wchar_t wide_first[] = L"a,b;;c";
    wchar_t wide_second[] = L";x;y";
    wchar_t* wide_first_context = nullptr;
    wchar_t* wide_second_context = nullptr;
    EXPECT_STREQ(wcstok_s(wide_first, L",;", &wide_first_context), L"a");
    EXPECT_STREQ(wcstok_s(wide_second, L";", &wide_second_context), L"x");
    EXPECT_STREQ(wcstok_s(nullptr, L",;", &wide_first_context), L"b");
    EXPECT_STREQ(wcstok_s(nullptr, L";", &wide_second_context), L"y");
    EXPECT_STREQ(wcstok_s(nullptr, L",;", &wide_first_context), L"c");
    EXPECT_EQ(wcstok_s(nullptr, L",;", &wide_first_context), nullptr);
    EXPECT_EQ(wcstok_s(nullptr, L";", &wide_second_context), nullptr);
}

TEST(RuntimeHelpersTokenize, MissingContextOrDelimitersGiveNoTokenAndTouchNothing) {
    char text[] = "a,b";
    // Starts at a recognizable place inside the text, so a member that cleared or moved the
    // context before refusing would be caught by the last check.
    char* context = text + 1;
    EXPECT_EQ(strtok_s(text, ",", nullptr), nullptr);
    EXPECT_EQ(strtok_s(nullptr, ",", nullptr), nullptr);
    EXPECT_EQ(strtok_s(text, nullptr, &context), nullptr);
    EXPECT_EQ(strtok_s(nullptr, nullptr, &context), nullptr);
    EXPECT_STREQ(text, "a,b");
    EXPECT_EQ(context, text + 1);

    wchar_t wide_text[] = L"a,b";
    wchar_t* wide_context = wide_text + 1;
    EXPECT_EQ(wcstok_s(wide_text, L",", nullptr), nullptr);
    EXPECT_EQ(wcstok_s(nullptr, L",", nullptr), nullptr);
    EXPECT_EQ(wcstok_s(wide_text, nullptr, &wide_context), nullptr);
    EXPECT_EQ(wcstok_s(nullptr, nullptr, &wide_context), nullptr);
    EXPECT_STREQ(wide_text, L"a,b");
    EXPECT_EQ(wide_context, wide_text + 1);
}

}  // namespace
