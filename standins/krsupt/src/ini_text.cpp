#include "ini_text.h"

#include <cstddef>

namespace krsupt {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class LineKind { kBlank, kComment, kSection, kKey, kOther };

// One line of the text, as offsets into it.
struct Line {
    size_t begin = 0;        // first byte
    size_t content_end = 0;  // end of the text before the line end
    size_t end = 0;  // one past the line end; equals content_end on an unterminated last line
    LineKind kind = LineKind::kOther;
    std::string_view name;   // section or key name, blanks trimmed
    size_t value_begin = 0;  // key lines: first byte of the value
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

size_t ByteOrderMarkLength(std::string_view text) {
    return text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
}

Line Classify(std::string_view text, size_t begin, size_t content_end, size_t end) {
    Line line;
    line.begin = begin;
    line.content_end = content_end;
    line.end = end;

    const size_t start = begin == 0 ? ByteOrderMarkLength(text) : begin;
    const std::string_view content = text.substr(start, content_end - start);
    const size_t first = content.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        line.kind = LineKind::kBlank;
        return line;
    }
    const char lead = content[first];
    if (lead == ';' || lead == '#') {
        line.kind = LineKind::kComment;
        return line;
    }
    if (lead == '[') {
        const size_t close = content.find(']', first + 1);
        if (close != std::string_view::npos) {
            line.kind = LineKind::kSection;
            line.name = Trim(content.substr(first + 1, close - first - 1));
        }
        return line;
    }
    const size_t equals = content.find('=');
    if (equals == std::string_view::npos) return line;
    line.name = Trim(content.substr(0, equals));
    if (line.name.empty()) return line;
    line.kind = LineKind::kKey;
    size_t value_begin = equals + 1;
    while (value_begin < content.size() && IsBlank(content[value_begin])) ++value_begin;
    line.value_begin = start + value_begin;
    return line;
}

// How the file ends its lines, told by its first line end: LF (also where a
// line ends in CRLF, whose CR is then dropped from the line), or CR alone, as
// old Mac editors write. A file without any line end counts as LF.
enum class LineEnding { kLf, kCrLf, kCr };

LineEnding DetectLineEnding(std::string_view text) {
    const size_t first = text.find_first_of("\r\n");
    if (first == std::string_view::npos || text[first] == '\n') return LineEnding::kLf;
    return first + 1 < text.size() && text[first + 1] == '\n' ? LineEnding::kCrLf : LineEnding::kCr;
}

// The line end that added lines use: the file's first one.
std::string_view LineEndText(LineEnding ending) {
    switch (ending) {
        case LineEnding::kCrLf:
            return "\r\n";
        case LineEnding::kCr:
            return "\r";
        case LineEnding::kLf:
            break;
    }
    return "\n";
}

// Walks the text line by line; nothing is kept per line, so that memory
// stays the size of the text however many lines it has. In a CR file a CR
// alone ends a line; otherwise lines end at LF, and a CR right before it
// belongs to the line end.
class LineCursor {
  public:
    LineCursor(std::string_view text, LineEnding ending)
        : text_(text), terminator_(ending == LineEnding::kCr ? '\r' : '\n') {}
    bool Next(Line* line) {
        if (begin_ >= text_.size()) return false;
        const size_t terminator = text_.find(terminator_, begin_);
        const size_t end = terminator == std::string_view::npos ? text_.size() : terminator + 1;
        size_t content_end = terminator == std::string_view::npos ? text_.size() : terminator;
        if (terminator_ == '\n' && content_end > begin_ && text_[content_end - 1] == '\r')
            --content_end;
        *line = Classify(text_, begin_, content_end, end);
        begin_ = end;
        return true;
    }

  private:
    std::string_view text_;
    char terminator_;
    size_t begin_ = 0;
};

// What the first pass over the file finds: whether the section and the key
// are there, and, in case the key is not, after which line of the section's
// first occurrence it goes.
struct KeyPlacement {
    bool section_found = false;
    bool key_found = false;
    size_t insert_after = 0;  // first byte of that line
    LineKind last_kind = LineKind::kBlank;
};

KeyPlacement PlaceKey(std::string_view text, LineEnding ending, std::string_view section,
                      std::string_view key) {
    enum class FirstBlock { kNotSeen, kInside, kPassed };
    FirstBlock first_block = FirstBlock::kNotSeen;
    bool in_section = false;
    KeyPlacement placement;
    Line line;
    for (LineCursor lines(text, ending); lines.Next(&line);) {
        placement.last_kind = line.kind;
        if (line.kind == LineKind::kSection) {
            in_section = SameName(line.name, section);
            if (first_block == FirstBlock::kInside) first_block = FirstBlock::kPassed;
            if (in_section && first_block == FirstBlock::kNotSeen) {
                first_block = FirstBlock::kInside;
                placement.insert_after = line.begin;
            }
            continue;
        }
        if (!in_section) continue;
        if (line.kind == LineKind::kKey && SameName(line.name, key)) placement.key_found = true;
        if (first_block == FirstBlock::kInside &&
            (line.kind == LineKind::kKey || line.kind == LineKind::kOther)) {
            placement.insert_after = line.begin;
        }
    }
    placement.section_found = first_block != FirstBlock::kNotSeen;
    return placement;
}

}  // namespace

std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
    const LineEnding ending = DetectLineEnding(text);
    const std::string_view line_end = LineEndText(ending);
    const KeyPlacement placement = PlaceKey(text, ending, section, key);
    const bool section_found = placement.section_found;
    const bool key_found = placement.key_found;
    const size_t insert_after = placement.insert_after;
    const LineKind last_kind = placement.last_kind;

    std::string key_line;
    key_line.append(key).append("=").append(value).append(line_end);

    // Second pass: the new text, every key line of the section with the new value.
    std::string out;
    out.reserve(text.size() + section.size() + key_line.size() + 8);
    bool in_section = false;
    Line line;
    for (LineCursor lines(text, ending); lines.Next(&line);) {
        if (line.kind == LineKind::kSection) in_section = SameName(line.name, section);
        if (in_section && line.kind == LineKind::kKey && SameName(line.name, key)) {
            out.append(text.substr(line.begin, line.value_begin - line.begin));
            out.append(value);
            out.append(text.substr(line.content_end, line.end - line.content_end));
        } else {
            out.append(text.substr(line.begin, line.end - line.begin));
        }
        if (section_found && !key_found && line.begin == insert_after) {
            // A last line without its line end (or with a CR that ends no
            // line in this file) gets one before the new key.
            if (line.end == line.begin || text[line.end - 1] != line_end.back())
                out.append(line_end);
            out.append(key_line);
        }
    }

    if (!section_found) {
        if (text.size() > ByteOrderMarkLength(text)) {
            if (out.back() != line_end.back()) out.append(line_end);
            if (last_kind != LineKind::kBlank) out.append(line_end);
        }
        out.append("[").append(section).append("]").append(line_end);
        out.append(key_line);
    }
    return out;
}

}  // namespace krsupt
