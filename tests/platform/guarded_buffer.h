// A destination buffer with known contents in every cell, so that a test sees
// exactly which cells a helper wrote, including any past the size it passed.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <string>

namespace vek::test {

// ASCII text as narrow or wide characters.
template <typename Char>
std::basic_string<Char> Widen(const std::string& text) {
    return std::basic_string<Char>(text.begin(), text.end());
}

template <typename Char>
class GuardedBuffer {
  public:
    static constexpr size_t kCells = 48;
    static constexpr Char kUntouched = Char('#');

    // The cells hold `initial`, its terminator, then '#' up to the end.
    explicit GuardedBuffer(const std::string& initial) {
        cells_.fill(kUntouched);
        for (size_t i = 0; i < initial.size(); ++i) cells_[i] = Char(initial[i]);
        if (initial.size() < kCells) cells_[initial.size()] = Char(0);
    }

    Char* data() { return cells_.data(); }

    // These cells with the first cells replaced by `written` (which may hold
    // zeros): what the buffer must look like after a call that wrote it.
    GuardedBuffer After(const std::string& written) const {
        GuardedBuffer expected = *this;
        for (size_t i = 0; i < written.size(); ++i) expected.cells_[i] = Char(written[i]);
        return expected;
    }

    bool operator==(const GuardedBuffer& other) const { return cells_ == other.cells_; }

    // The text at the start, up to its terminator (or all cells).
    std::basic_string<Char> Text() const {
        size_t length = 0;
        while (length < kCells && cells_[length] != Char(0)) ++length;
        return std::basic_string<Char>(cells_.data(), length);
    }

    // Whether the cells from index `first` on equal those of `other`.
    bool SameFrom(const GuardedBuffer& other, size_t first) const {
        for (size_t i = first; i < kCells; ++i) {
            if (cells_[i] != other.cells_[i]) return false;
        }
        return true;
    }

    // Zeros show as '0' and other non-ASCII cells as '?'.
    friend std::ostream& operator<<(std::ostream& out, const GuardedBuffer& buffer) {
        out << '"';
        for (Char cell : buffer.cells_) {
            if (cell == Char(0)) {
                out << "\\0";
            } else if (cell > Char(0) && cell < Char(0x7f)) {
                out << static_cast<char>(cell);
            } else {
                out << '?';
            }
        }
        return out << '"';
    }

  private:
    std::array<Char, kCells> cells_;
};

}  // namespace vek::test
