/*
 * Turns the fault file's text into a FaultPlan and keeps the plan in step with the file. Refresh
 * reads the file and, when the content differs from the last one, parses it line by line: split at
 * '=', match the key, check the value, set the field. Bad lines add a message to a list handed
 * back to the caller, and the lines after them still count. Refresh has to come before a look at
 * the plan or a busy answer, since both reflect the last content read.
 */
#include "fault_plan.h"

#include <cstdio>
#include <functional>
#include <memory>

namespace vek::sim {
namespace {

// Largest fault file read; anything beyond is ignored.
constexpr std::size_t kMaxFaultFileBytes = std::size_t{64} * 1024;

// Drops '\r' as well, so that files with CRLF line ends parse alike; a text of blanks alone gives
// an empty view.
std::string_view Trim(std::string_view text) {
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Decimal, or hexadecimal with a 0x prefix (no octal: "010" is ten).
std::optional<unsigned long> ParseNumber(std::string_view text, unsigned long maximum) {
    int base = 10;
    // A bare "0x" is too short to count as a prefix, stays decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 16) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
        // Checked after each digit, so value is within maximum before the next multiplication:
        // with maximum 255, "300" goes 3, 30, 300 and is refused.
        if (value > maximum) return std::nullopt;
    }
    return value;
}

// A file that cannot be opened gives nullopt, an empty one an empty string; Refresh treats the two
// as different contents.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::string content(kMaxFaultFileBytes, '\0');
    std::size_t length = std::fread(content.data(), 1, content.size(), file.get());
    content.resize(length);
    return content;
}

// "N" or "LOW-HIGH", offsets 0 to 65535, LOW not above HIGH.
std::optional<OffsetRange> ParseOffsetRange(std::string_view text) {
    // Without a dash, substr takes the whole text and high copies low: "512" gives 512 to 512,
    // "256-1024" gives both ends, and "-5" fails because its low part is empty.
    const std::size_t dash = text.find('-');
    const std::optional<unsigned long> low = ParseNumber(Trim(text.substr(0, dash)), 0xFFFF);
    const std::optional<unsigned long> high =
        dash == std::string_view::npos ? low : ParseNumber(Trim(text.substr(dash + 1)), 0xFFFF);
    if (!low || !high || *low > *high) return std::nullopt;
    return OffsetRange{static_cast<std::uint16_t>(*low), static_cast<std::uint16_t>(*high)};
}

// Sets the plan's field that `key` names, with the value that `number` reads
// within the field's range (none: it reported the problem itself). False for
// a key the plan does not know.
bool ApplyFaultSetting(
    std::string_view key, std::string_view value,
    const std::function<std::optional<unsigned long>(unsigned long, unsigned long)>& number,
    std::vector<std::string>& problems, const std::string& where, FaultPlan& plan) {
    // When number refuses a value, the field stays as it was and the result is still true, so the
    // caller does not add an unknown key message.
    if (key == "unsupported") {
        if (auto code = number(1, 0xFF)) plan.unsupported_code = static_cast<std::uint8_t>(*code);
    } else if (key == "upload_refuse_offset") {
        if (auto offset = number(0, 0xFFFF))
            plan.upload_refuse_offset = static_cast<std::uint16_t>(*offset);
    } else if (key == "upload_refuse_code") {
        if (auto code = number(1, 0xFF)) plan.upload_refuse_code = static_cast<std::uint8_t>(*code);
    } else if (key == "download_refuse_offset") {
        if (auto offset = number(0, 0xFFFF))
            plan.download_refuse_offset = static_cast<std::uint16_t>(*offset);
    } else if (key == "download_refuse_code") {
        if (auto code = number(1, 0xFF))
            plan.download_refuse_code = static_cast<std::uint8_t>(*code);
    } else if (key == "busy") {
        if (auto count = number(0, kMaxBusyCount)) plan.busy_count = static_cast<unsigned>(*count);
    } else if (key == "answer_nothing") {
        if (auto flag = number(0, 1)) plan.answer_nothing = *flag == 1;
    } else if (key == "store_anything") {
        if (auto flag = number(0, 1)) plan.store_anything = *flag == 1;
    } else if (key == "lose_final_answer") {
        if (auto flag = number(0, 1)) plan.lose_final_answer = *flag == 1;
    } else if (key == "delay_ms") {
        if (auto delay = number(0, kMaxDelayMs)) plan.delay_ms = static_cast<unsigned>(*delay);
    } else if (key == "delay_offsets") {
        plan.delay_offsets = ParseOffsetRange(value);
        if (!plan.delay_offsets)
            problems.push_back(where + "value of delay_offsets must be N or LOW-HIGH, 0 to 65535");
    } else {
        return false;
    }
    return true;
}

}  // namespace

FaultPlan ParseFaultPlan(std::string_view text, std::vector<std::string>& problems) {
    FaultPlan plan;
    unsigned line_number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // The last line may lack its newline; end is npos then and the rest of the text is
        // consumed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank and comment lines are skipped, so that messages give the line's
        // place in the file.
        ++line_number;
        if (line.empty() || line.front() == '#') continue;

        const std::string where = "fault file line " + std::to_string(line_number) + ": ";
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            problems.push_back(where + "no '='");
            continue;
        }
        std::string_view key = Trim(line.substr(0, equals));
        std::string_view value = Trim(line.substr(equals + 1));
        auto number = [&](unsigned long minimum,
                          unsigned long maximum) -> std::optional<unsigned long> {
            // ParseNumber enforces the maximum, the test after it the minimum: a code of 0 parses
            // but is refused where the range starts at 1.
            std::optional<unsigned long> parsed = ParseNumber(value, maximum);
            if (!parsed || *parsed < minimum) {
                problems.push_back(where + "value of " + std::string(key) + " must be " +
                                   std::to_string(minimum) + " to " + std::to_string(maximum));
                return std::nullopt;
            }
            return parsed;
        };

        if (!ApplyFaultSetting(key, value, number, problems, where, plan))
            problems.push_back(where + "unknown key " + std::string(key));
    }
    return plan;
}

std::vector<std::string> FaultState::Refresh() {
    std::vector<std::string> problems;
    std::optional<std::string> content = path_.empty() ? std::nullopt : ReadWholeFile(path_);
    // Compares content, not file times: with busy=2 and one answer still owed, rewriting the same
    // text leaves one owed, while even a changed comment line starts again at two. A content's
    // problems are thus returned once, not on each request.
    if (loaded_ && content == content_) return problems;
    loaded_ = true;
    content_ = std::move(content);
    plan_ = content_ ? ParseFaultPlan(*content_, problems) : FaultPlan{};
    busy_left_ = plan_.busy_count;
    return problems;
}

// Counts down what Refresh loaded: with busy=2 two calls return true and later ones false, until
// changed content sets the count anew.
bool FaultState::TakeBusyAnswer() {
    if (busy_left_ == 0) return false;
    --busy_left_;
    return true;
}

}  // namespace vek::sim
