// libFuzzer target for the string, memory and formatting runtime helpers.
//
// Each input picks one member, a destination size, a count and the contents
// of the destination and source. The destination is a heap block of exactly
// `size` cells between two guard areas, and the source is a block of exactly
// its own length, so AddressSanitizer reports any access beyond them. On top
// of that the target checks that:
//   - the guard cells are unchanged (nothing written past size or before 0),
//   - a member that refuses with EINVAL or ERANGE leaves the destination as
//     it was,
//   - results agree with the C library where the member's outcome is plain.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <vector>

#include "platform/runtime_helpers.h"

namespace {

// Counted in cells, not bytes: with a four-byte `wchar_t` each guard area covers 64 bytes.
constexpr size_t kGuardCells = 16;
// Largest destination in cells. Sources may hold 20 characters more, so even a destination of 300
// can be overflowed.
constexpr uint32_t kMaxSize = 300;

// Aborts so that libFuzzer reports the current input as a crash and keeps it. Since it does not
// return, the checks after a call to it may rely on the condition having held.
[[noreturn]] void Fail(const char* member, const char* what) {
    fprintf(stderr, "%s: %s\n", member, what);
    abort();
}

// The pattern is not zero for either width, so a scan for a terminator that runs past `size` does
// not find one in the guard area.
template <typename Char>
constexpr Char GuardPattern() {
    return static_cast<Char>(sizeof(Char) == 1 ? 0xA5 : 0x5A5A5A5A);
}

// `size` cells with guard cells on both sides, in a block of its own.
template <typename Char>
class GuardedDestination {
  public:
    // Cells that `contents` does not reach hold 'd', and contents beyond `size` are dropped. With
    // size 4, "ab" and its terminator give a, b, 0, d, while "abcd" and its terminator give a
    // destination without any terminator.
    GuardedDestination(uint32_t size, const std::vector<Char>& contents)
        : size_(size), block_(size + 2 * kGuardCells) {
        for (size_t i = 0; i < block_.size(); ++i) block_[i] = GuardPattern<Char>();
        for (uint32_t i = 0; i < size; ++i) {
            block_[kGuardCells + i] = i < contents.size() ? contents[i] : Char('d');
        }
        // Taken last, so that it holds the guards and the contents exactly as the member under
        // test will find them.
        snapshot_ = block_;
    }

    // For size 0 this points at the first guard cell behind the destination, so even a single
    // written cell shows up in CheckGuards.
    Char* data() { return block_.data() + kGuardCells; }
    const Char* data() const { return block_.data() + kGuardCells; }
    uint32_t size() const { return size_; }
    const Char* before() const { return snapshot_.data() + kGuardCells; }

    // Run after each call to a member that writes, before its result is judged, so that a stray
    // write is reported as such and not as a wrong result.
    void CheckGuards(const char* member) const {
        for (size_t i = 0; i < kGuardCells; ++i) {
            if (block_[i] != snapshot_[i]) Fail(member, "wrote before the destination");
            const size_t after = kGuardCells + size_ + i;
            if (block_[after] != snapshot_[after]) Fail(member, "wrote past size");
        }
    }

    // Compares the whole block, so a change behind the old terminator counts too, even if the text
    // still reads the same.
    void CheckUnchanged(const char* member) const {
        if (block_ != snapshot_) Fail(member, "refused call changed the destination");
    }

    // Length of the text as it was before the call, within size.
    size_t LengthBefore() const {
        // Reads the snapshot, so it can be asked after the call has overwritten the text. It
        // returns `size_` when there is no terminator, which the append and `_wcsset_s` checks
        // rely on to expect a refusal.
        size_t length = 0;
        while (length < size_ && before()[length] != Char(0)) ++length;
        return length;
    }

  private:
    uint32_t size_;
    std::vector<Char> block_;
    std::vector<Char> snapshot_;
};

// A counted value from the input: mostly near the size, sometimes huge, so
// that sums with it would wrap in 32 bits.
uint32_t ConsumeCount(FuzzedDataProvider& input, uint32_t size) {
    // With size 10, the first case gives 0 to 12, around the limit; the second gives the 13
    // largest 32-bit values, where adding just 1 to the top one wraps to 0; the last gives 0 to
    // 600.
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return input.ConsumeIntegralInRange<uint32_t>(0, size + 2);
        case 1:
            return UINT32_MAX - input.ConsumeIntegralInRange<uint32_t>(0, size + 2);
        case 2:
            return input.ConsumeIntegral<uint32_t>();
        default:
            return input.ConsumeIntegralInRange<uint32_t>(0, 2 * kMaxSize);
    }
}

// The result can hold `max_length` + 1 cells, because the terminator comes on top. Callers that
// pass the destination's size use this: a text of full length pushes its terminator out of the
// block.
template <typename Char>
std::vector<Char> ConsumeText(FuzzedDataProvider& input, size_t max_length, bool terminate) {
    const size_t length = input.ConsumeIntegralInRange<size_t>(0, max_length);
    std::vector<Char> text;
    for (size_t i = 0; i < length; ++i) {
        // Mostly printable, never zero inside: the terminator is placed below.
        const auto raw = input.ConsumeIntegral<uint8_t>();
        // Zero becomes 'a', so the text's length is exactly the number of cells before the
        // terminator. Callers count on that when they take `source.size() - 1` as the length.
        text.push_back(static_cast<Char>(raw == 0 ? 'a' : raw));
    }
    if (terminate) text.push_back(Char(0));
    return text;
}

// A source block of exactly its text and terminator.
template <typename Char>
std::vector<Char> ConsumeSource(FuzzedDataProvider& input) {
    // Always terminated, with up to 320 characters before the terminator.
    return ConsumeText<Char>(input, kMaxSize + 20, true);
}

template <typename Char>
size_t TextLength(const Char* text) {
    size_t length = 0;
    while (text[length] != Char(0)) ++length;
    return length;
}

// Looks at these two codes alone. The formatters report refusal with -1, so FuzzFormat checks the
// destination itself.
template <typename Char>
void CheckRefusal(const char* member, int32_t result, const GuardedDestination<Char>& d) {
    if (result == EINVAL || result == ERANGE) d.CheckUnchanged(member);
}

// The loop includes index `length`, so the terminator is compared along with the characters.
template <typename Char>
void CheckText(const char* member, const Char* actual, const Char* expected, size_t length) {
    for (size_t i = 0; i <= length; ++i) {
        if (actual[i] != expected[i]) Fail(member, "wrong text");
    }
}

// A count of 0 is expected to be refused rather than treated as an empty copy. With size 8, counts
// 1 to 8 succeed, while 0 and 9 give ERANGE; with size 0 every count is refused.
void FuzzMemcpy(FuzzedDataProvider& input, uint32_t size) {
    const uint32_t count = ConsumeCount(input, size);
    // A source of count bytes when the copy is possible; a one-byte one
    // otherwise, which the member must not read.
    const size_t source_length = (count != 0 && count <= size) ? count : 1;
    std::vector<uint8_t> source = input.ConsumeBytes<uint8_t>(source_length);
    // The input may have run out and given fewer bytes; padding keeps the source at the length the
    // copy will read.
    source.resize(source_length, 0x11);
    GuardedDestination<char> d(size, {});
    const int32_t result = VEKmemcpy_s(d.data(), size, source.data(), count);
    d.CheckGuards("VEKmemcpy_s");
    const int32_t expected = (count == 0 || count > size) ? ERANGE : 0;
    if (result != expected) Fail("VEKmemcpy_s", "wrong result");
    CheckRefusal("VEKmemcpy_s", result, d);
    // Compared on success alone: after a refusal the source holds one byte while `count` may be
    // close to the 32-bit maximum.
    if (result == 0 && memcmp(d.data(), source.data(), count) != 0) {
        Fail("VEKmemcpy_s", "wrong bytes");
    }
}

// The destination starts with arbitrary text, possibly unterminated, which must not influence a
// plain copy. The terminator needs a cell of its own: with size 5, "abcd" fits and "abcde" gives
// ERANGE.
template <typename Char>
void FuzzCopy(FuzzedDataProvider& input, uint32_t size, const char* member,
              int32_t (*copy)(Char*, uint32_t, const Char*)) {
    GuardedDestination<Char> d(size, ConsumeText<Char>(input, size, input.ConsumeBool()));
    const std::vector<Char> source = ConsumeSource<Char>(input);
    const int32_t result = copy(d.data(), size, source.data());
    d.CheckGuards(member);
    CheckRefusal(member, result, d);
    const size_t length = source.size() - 1;
    const int32_t expected = (size == 0 || length + 1 > size) ? ERANGE : 0;
    if (result != expected) Fail(member, "wrong result");
    if (result == 0) CheckText(member, d.data(), source.data(), length);
}

// The result must start where the old text ended. With size 8 and an old text of 3, a source of 4
// fits exactly (3 + 4 + 1) and one of 5 gives ERANGE.
template <typename Char>
void FuzzAppend(FuzzedDataProvider& input, uint32_t size, const char* member,
                int32_t (*append)(Char*, uint32_t, const Char*)) {
    GuardedDestination<Char> d(size, ConsumeText<Char>(input, size, input.ConsumeBool()));
    const std::vector<Char> source = ConsumeSource<Char>(input);
    const int32_t result = append(d.data(), size, source.data());
    d.CheckGuards(member);
    CheckRefusal(member, result, d);
    const size_t old_length = d.LengthBefore();
    const size_t length = source.size() - 1;
    // An unterminated destination needs no case of its own: its old length equals `size`, so the
    // sum exceeds `size` even for an empty source.
    const int32_t expected = (size == 0 || old_length + length + 1 > size) ? ERANGE : 0;
    if (result != expected) Fail(member, "wrong result");
    if (result == 0) CheckText(member, d.data() + old_length, source.data(), length);
}

// The expected result charges the full `count`, even if the source is shorter. With size 10, an
// old text of 3, source "ab" and count 7, 11 cells are needed and the call must give ERANGE,
// although the joined text would take 6.
void FuzzStrncat(FuzzedDataProvider& input, uint32_t size) {
    GuardedDestination<char> d(size, ConsumeText<char>(input, size, input.ConsumeBool()));
    const uint32_t count = ConsumeCount(input, size);
    const std::vector<char> source = ConsumeSource<char>(input);
    const int32_t result = strncat_s(d.data(), size, source.data(), count);
    d.CheckGuards("strncat_s");
    CheckRefusal("strncat_s", result, d);
    // Added in 64 bits because `count` can be near the 32-bit maximum, where a narrower sum would
    // wrap to a small number and wrongly expect success.
    const uint64_t needed = uint64_t{d.LengthBefore()} + count + 1;
    if (result != ((size == 0 || needed > size) ? ERANGE : 0)) Fail("strncat_s", "wrong result");
}

// Unlike the narrow member, this one is charged for what it really appends. Size 10, an old text
// of 3, source "ab" and count 7 need 3 + 2 + 1 = 6 cells, so the call must succeed.
void FuzzWcsncat(FuzzedDataProvider& input, uint32_t size) {
    GuardedDestination<wchar_t> d(size, ConsumeText<wchar_t>(input, size, input.ConsumeBool()));
    const uint32_t count = ConsumeCount(input, size);
    const std::vector<wchar_t> source = ConsumeSource<wchar_t>(input);
    const int32_t result = wcsncat_s(d.data(), size, source.data(), count);
    d.CheckGuards("wcsncat_s");
    CheckRefusal("wcsncat_s", result, d);
    const size_t appended = std::min<size_t>(count, source.size() - 1);
    const uint64_t needed = uint64_t{d.LengthBefore()} + appended + 1;
    // Size 0 is tested first because `needed` is at least 1 and would otherwise turn the expected
    // EINVAL into ERANGE.
    const int32_t expected = size == 0 ? EINVAL : needed > size ? ERANGE : 0;
    if (result != expected) Fail("wcsncat_s", "wrong result");
}

// `narrow` selects which of the two refusal rules applies. They part at the limit: with size 8 and
// count 8 the narrow member must return EINVAL and the wide one 0. The source's length plays no
// part in the expected result, and the copied text is not compared.
template <typename Char>
void FuzzBoundedCopy(FuzzedDataProvider& input, uint32_t size, const char* member,
                     int32_t (*copy)(Char*, uint32_t, const Char*, uint32_t), bool narrow) {
    GuardedDestination<Char> d(size, ConsumeText<Char>(input, size, input.ConsumeBool()));
    const uint32_t count = ConsumeCount(input, size);
    const std::vector<Char> source = ConsumeSource<Char>(input);
    const int32_t result = copy(d.data(), size, source.data(), count);
    d.CheckGuards(member);
    CheckRefusal(member, result, d);
    // strncpy_s refuses a count not below size with EINVAL; wcsncpy_s accepts
    // a count up to size and refuses one beyond it with ERANGE.
    const int32_t expected = narrow ? (count >= size ? EINVAL : 0)
                                    : (size == 0      ? EINVAL
                                       : count > size ? ERANGE
                                                      : 0);
    if (result != expected) Fail(member, "wrong result");
}

void FuzzWcsset(FuzzedDataProvider& input, uint32_t size) {
    // Terminated within size or not at all: a string without a terminator
    // within size must be refused without reading past it.
    GuardedDestination<wchar_t> d(size, ConsumeText<wchar_t>(input, size, input.ConsumeBool()));
    const int32_t result = _wcsset_s(d.data(), size, L'*');
    d.CheckGuards("_wcsset_s");
    CheckRefusal("_wcsset_s", result, d);
    const size_t length = d.LengthBefore();
    // A length equal to `size` means that no terminator was found within the destination.
    const int32_t expected = (size == 0 || length == size) ? EINVAL : 0;
    if (result != expected) Fail("_wcsset_s", "wrong result");
    // After a refusal `length` can equal `size`, and the terminator check below would then read a
    // guard cell.
    if (result != 0) return;
    for (size_t i = 0; i < length; ++i) {
        if (d.data()[i] != L'*') Fail("_wcsset_s", "character not set");
    }
    if (d.data()[length] != L'\0') Fail("_wcsset_s", "terminator overwritten");
}

// The expected result depends on size and count alone. An unterminated destination is not a reason
// for refusal here, as it is for `_wcsset_s`, and a count equal to `size` is accepted.
void FuzzWcsnset(FuzzedDataProvider& input, uint32_t size) {
    GuardedDestination<wchar_t> d(size, ConsumeText<wchar_t>(input, size, input.ConsumeBool()));
    const uint32_t count = ConsumeCount(input, size);
    const int32_t result = _wcsnset_s(d.data(), size, L'*', count);
    d.CheckGuards("_wcsnset_s");
    CheckRefusal("_wcsnset_s", result, d);
    const int32_t expected = size == 0 ? EINVAL : count > size ? ERANGE : 0;
    if (result != expected) Fail("_wcsnset_s", "wrong result");
}

// There is no destination here; `size` merely steers the choice of `count`. Huge counts make the
// terminators end the comparison.
void FuzzCompare(FuzzedDataProvider& input, uint32_t size) {
    const std::vector<char> left = ConsumeSource<char>(input);
    const std::vector<char> right = ConsumeSource<char>(input);
    const uint32_t count = ConsumeCount(input, size);
    const int32_t result = strcmpcase_s(left.data(), right.data(), count);
    const int32_t expected = strncasecmp(left.data(), right.data(), count);
    // Compares signs, not values, since `strncasecmp` promises no particular magnitude. Testing
    // both directions also catches a zero on one side only.
    if ((result > 0) != (expected > 0) || (result < 0) != (expected < 0)) {
        Fail("strcmpcase_s", "wrong result");
    }
}

// The formats the target uses, each with a string, an int and an unsigned.
constexpr const char* kFormats[] = {
    "%s", "%d:%s", "[%s|%x]", "%20s%u", "%-12d%s", "%.5s", "%o%s%d", "%s%s",
};

// Produces the reference text with the C library. The last return serves "%s%s", so a format added
// to `kFormats` needs a branch here unless it takes exactly two strings.
int FormatWith(const char* format, char* buffer, size_t limit, const char* text, int number,
               unsigned other) {
    // Mirrors the argument order each format expects.
    if (strcmp(format, "%s") == 0 || strcmp(format, "%.5s") == 0) {
        return snprintf(buffer, limit, format, text);
    }
    if (strcmp(format, "%d:%s") == 0 || strcmp(format, "%-12d%s") == 0) {
        return snprintf(buffer, limit, format, number, text);
    }
    if (strcmp(format, "[%s|%x]") == 0) return snprintf(buffer, limit, format, text, other);
    if (strcmp(format, "%20s%u") == 0) return snprintf(buffer, limit, format, text, other);
    if (strcmp(format, "%o%s%d") == 0) return snprintf(buffer, limit, format, other, text, number);
    return snprintf(buffer, limit, format, text, text);
}

// Calls a variadic member with the arguments of `format`.
template <typename Member>
int32_t CallWith(Member member, const char* format, const char* text, int number, unsigned other) {
    // These branches must pair formats with arguments just as FormatWith does. If the two differ,
    // the member and the reference format different values and a correct member is reported as
    // wrong.
    if (strcmp(format, "%s") == 0 || strcmp(format, "%.5s") == 0) return member(format, text);
    if (strcmp(format, "%d:%s") == 0 || strcmp(format, "%-12d%s") == 0) {
        return member(format, number, text);
    }
    if (strcmp(format, "[%s|%x]") == 0) return member(format, text, other);
    if (strcmp(format, "%20s%u") == 0) return member(format, text, other);
    if (strcmp(format, "%o%s%d") == 0) return member(format, other, text, number);
    return member(format, text, text);
}

// Formats the same values once with `snprintf` and once with the member, then judges the result by
// size, count and the full length. The two members treat overflow differently, so each has its own
// set of rules below.
void FuzzFormat(FuzzedDataProvider& input, uint32_t size, bool with_count) {
    const char* member = with_count ? "_snprintf_s" : "sprintf_s";
    const char* format = input.PickValueInArray(kFormats);
    const int number = input.ConsumeIntegral<int>();
    const unsigned other = input.ConsumeIntegral<unsigned>();
    const uint32_t count = with_count ? ConsumeCount(input, size) : 0;
    const std::vector<char> text = ConsumeSource<char>(input);
    GuardedDestination<char> d(size, ConsumeText<char>(input, size, input.ConsumeBool()));

    // With a null buffer and limit 0, `snprintf` just returns the length the whole text would
    // have, without the terminator; hence the extra cell in the next line.
    const int length = FormatWith(format, nullptr, 0, text.data(), number, other);
    std::vector<char> expected_text(length + 1);
    FormatWith(format, expected_text.data(), expected_text.size(), text.data(), number, other);

    int32_t result;
    if (with_count) {
        // The lambda fixes destination, size and count, leaving CallWith to supply a format and
        // values. That lets one dispatcher serve both members despite their different leading
        // parameters.
        result = CallWith(
            [&](const char* f, auto... values) {
                return _snprintf_s(d.data(), size, count, f, values...);
            },
            format, text.data(), number, other);
    } else {
        result = CallWith(
            [&](const char* f, auto... values) { return sprintf_s(d.data(), size, f, values...); },
            format, text.data(), number, other);
    }
    d.CheckGuards(member);

    // Handled before the other rules, since a count of 0 with size 0 would otherwise pass as
    // `count <= size` and be expected to return the length.
    if (size == 0) {
        if (result != -1) Fail(member, "size zero accepted");
        d.CheckUnchanged(member);
        return;
    }
    // Strictly less, to leave a cell for the terminator: with size 8, a text of 7 fits and one of
    // 8 does not.
    const bool fits = static_cast<uint32_t>(length) < size;
    if (!with_count) {
        if (fits) {
            if (result != length) Fail(member, "wrong length");
            CheckText(member, d.data(), expected_text.data(), length);
        } else {
            // On overflow `sprintf_s` must leave an empty string, so the destination does change,
            // unlike with a refused `_snprintf_s`.
            if (result != -1 || d.data()[0] != '\0') Fail(member, "overflow not refused");
        }
        return;
    }
    // A text cut by `count` is not a failure, and the result is still the full length. With size
    // 16, count 5 and "abcdefgh", the call returns 8 and leaves "abcd" with its terminator.
    if (count <= size) {
        // The formatter's own result, and its text cut at count - 1.
        if (result != length) Fail(member, "wrong length");
        // Not even a terminator may be written for count 0, though the length is still returned.
        // This branch also keeps `count - 1` below from wrapping.
        if (count == 0) {
            d.CheckUnchanged(member);
        } else {
            const size_t kept = std::min<size_t>(length, count - 1);
            if (memcmp(d.data(), expected_text.data(), kept) != 0 || d.data()[kept] != '\0') {
                Fail(member, "wrong text");
            }
        }
    } else if (fits) {
        // The count exceeds `size` but the text does not need that much, so it must arrive whole.
        if (result != length) Fail(member, "wrong length");
        CheckText(member, d.data(), expected_text.data(), length);
    } else {
        if (result != -1) Fail(member, "write past size not refused");
        d.CheckUnchanged(member);
    }
}

// Checks refusal and termination but not the digits, so a wrongly converted number would pass
// here.
void FuzzConversion(FuzzedDataProvider& input, uint32_t size, bool is_signed) {
    const char* member = is_signed ? "_ltoa_s" : "_ultoa_s";
    const uint32_t bits = input.ConsumeIntegral<uint32_t>();
    // Mixes common radices with 0, 36 and -1. No particular result is demanded for any of them: a
    // member may refuse, but then must leave the destination as it was.
    const int32_t radix = input.PickValueInArray({2, 8, 10, 16, 0, 36, -1});
    GuardedDestination<char> d(size, ConsumeText<char>(input, size, input.ConsumeBool()));
    // Both members get the same 32 bits; 0xFFFFFFFF reaches the signed one as -1 and the unsigned
    // one as 4294967295.
    const int32_t result = is_signed ? _ltoa_s(static_cast<int32_t>(bits), d.data(), size, radix)
                                     : _ultoa_s(bits, d.data(), size, radix);
    d.CheckGuards(member);
    CheckRefusal(member, result, d);
    if (size == 0 && result != EINVAL) Fail(member, "size zero accepted");
    // The search stops at `size`, so a terminator has to lie inside the destination to count.
    if (result == 0 && memchr(d.data(), '\0', size) == nullptr) Fail(member, "no terminator");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    FuzzedDataProvider input(data, length);
    // The upper bound has to grow with the switch below, where 15 is the value that reaches the
    // default branch.
    const int member = input.ConsumeIntegralInRange<int>(0, 15);
    // One of the two ranges is small, so that sizes near 0 and near the length of short texts,
    // where the limits lie, come up often.
    const uint32_t size = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 16)
                                              : input.ConsumeIntegralInRange<uint32_t>(0, kMaxSize);
    switch (member) {
        case 0:
            FuzzMemcpy(input, size);
            break;
        case 1:
            FuzzCopy<char>(input, size, "strcpy_s", strcpy_s);
            break;
        case 2:
            FuzzCopy<wchar_t>(input, size, "wcscpy_s", wcscpy_s);
            break;
        case 3:
            FuzzAppend<char>(input, size, "strcat_s", strcat_s);
            break;
        case 4:
            FuzzAppend<wchar_t>(input, size, "wcscat_s", wcscat_s);
            break;
        case 5:
            FuzzStrncat(input, size);
            break;
        case 6:
            FuzzWcsncat(input, size);
            break;
        case 7:
            FuzzBoundedCopy<char>(input, size, "strncpy_s", strncpy_s, true);
            break;
        case 8:
            FuzzBoundedCopy<wchar_t>(input, size, "wcsncpy_s", wcsncpy_s, false);
            break;
        case 9:
            FuzzWcsset(input, size);
            break;
        case 10:
            FuzzWcsnset(input, size);
            break;
        case 11:
            FuzzCompare(input, size);
            break;
        case 12:
            FuzzFormat(input, size, false);
            break;
        case 13:
            FuzzFormat(input, size, true);
            break;
        case 14:
            FuzzConversion(input, size, true);
            break;
        default:
            FuzzConversion(input, size, false);
            break;
    }
    return 0;
}
