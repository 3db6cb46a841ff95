// INI values: checks the request, edits the file's text, replaces the file.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "file_replace.h"
#include "ini_text.h"
#include "krsupt.h"

namespace {

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

bool PaddedWithBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !text.empty() && (blank(text.front()) || blank(text.back()));
}

// Names the file could not hold as given: a reader would see another line,
// or would trim the name to something else.
bool IsValidSection(std::string_view section) {
    return !section.empty() && !PaddedWithBlanks(section) && !HasLineBreak(section) &&
           section.find(']') == std::string_view::npos;
}

bool IsValidKey(std::string_view key) {
    return !key.empty() && !PaddedWithBlanks(key) && !HasLineBreak(key) &&
           key.find('=') == std::string_view::npos && key.front() != '[' && key.front() != ';' &&
           key.front() != '#';
}

int32_t WriteIniValue(const char* section, const char* key, int32_t value_type, const void* value,
                      uint32_t value_size, const char* path, int32_t flag) {
    if (section == nullptr || key == nullptr || value == nullptr || path == nullptr ||
        path[0] == '\0') {
        return KRSUPT_E_INVALID_ARGUMENT;
    }
    if (value_type != KRSUPT_VALUE_TEXT) return KRSUPT_E_UNKNOWN_VALUE_TYPE;
    if (flag != 0 && flag != KRSUPT_FLAG_CREATE_FILE) return KRSUPT_E_UNKNOWN_FLAG;
    if (!IsValidSection(section)) return KRSUPT_E_BAD_SECTION;
    if (!IsValidKey(key)) return KRSUPT_E_BAD_KEY;

    // Never look past value_size; the terminating zero must lie within it.
    const char* text = static_cast<const char*>(value);
    const size_t length = strnlen(text, value_size);
    if (length == value_size) return KRSUPT_E_BAD_VALUE;
    const std::string_view value_text(text, length);
    if (HasLineBreak(value_text)) return KRSUPT_E_BAD_VALUE;

    krsupt::FileSnapshot snapshot;
    const int32_t read_status = krsupt::ReadSnapshot(path, &snapshot);
    if (read_status != KRSUPT_OK) return read_status;
    if (!snapshot.exists && flag != KRSUPT_FLAG_CREATE_FILE) return KRSUPT_E_FILE_NOT_FOUND;

    const std::string updated = krsupt::SetIniValue(snapshot.content, section, key, value_text);
    if (snapshot.exists && updated == snapshot.content) return KRSUPT_OK;
    return krsupt::ReplaceFile(snapshot, updated);
}

}  // namespace

extern "C" KRSUPT_API int32_t HXWriteINIPathFileValue(const char* section, const char* key,
                                                      int32_t value_type, const void* value,
                                                      uint32_t value_size, const char* path,
                                                      int32_t flag) {
    try {
        return WriteIniValue(section, key, value_type, value, value_size, path, flag);
    } catch (const std::bad_alloc&) {
        return KRSUPT_E_NO_MEMORY;
    } catch (...) {
        // Only the string buffers can throw here (std::length_error); that is
        // memory running out too.
        return KRSUPT_E_NO_MEMORY;
    }
}
