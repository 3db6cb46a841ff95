// INI values: checks the request, edits the file's text, replaces the file.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "file_replace.h"
#include "ini_text.h"
#include "krsupt.h"
#include "log.h"

namespace {

// A request refused before any file is looked at.
int32_t Invalid(int32_t status) {
    // HXWriteINIPathFileValue keeps errno across its logging, so the EINVAL set here reaches the
    // caller together with the status.
    errno = EINVAL;
    return status;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

bool PaddedWithBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The empty test runs first because front() and back() need at least one character.
    return !text.empty() && (blank(text.front()) || blank(text.back()));
}

// Names the file could not hold as given: a reader would see another line,
// or would trim the name to something else.
bool IsValidSection(std::string_view section) {
    // SetIniValue ends a section name at the first ']', so "S]X" would be read back as "S" and the
    // next write would not find it.
    return !section.empty() && !PaddedWithBlanks(section) && !HasLineBreak(section) &&
           section.find(']') == std::string_view::npos;
}

bool IsValidKey(std::string_view key) {
    // The first '=' ends a key name, so "k=x" would be read as key "k"; a leading '[', ';' or '#'
    // would make the line something other than a key. front() relies on the empty test before it.
    return !key.empty() && !PaddedWithBlanks(key) && !HasLineBreak(key) &&
           key.find('=') == std::string_view::npos && key.front() != '[' && key.front() != ';' &&
           key.front() != '#';
}

int32_t WriteIniValue(const char* section, const char* key, int32_t value_type, const void* value,
                      uint32_t value_size, const char* path, int32_t flag) {
    // Nulls are refused first, since the names become string_views below and that conversion reads
    // up to the terminating zero.
    if (section == nullptr || key == nullptr || value == nullptr || path == nullptr ||
        path[0] == '\0') {
        return Invalid(KRSUPT_E_INVALID_ARGUMENT);
    }
    if (value_type != KRSUPT_VALUE_TEXT) return Invalid(KRSUPT_E_UNKNOWN_VALUE_TYPE);
    if (flag != 0 && flag != KRSUPT_FLAG_CREATE_FILE) return Invalid(KRSUPT_E_UNKNOWN_FLAG);
    if (!IsValidSection(section)) return Invalid(KRSUPT_E_BAD_SECTION);
    if (!IsValidKey(key)) return Invalid(KRSUPT_E_BAD_KEY);

    // Never look past value_size; the terminating zero must lie within it.
    const char* text = static_cast<const char*>(value);
    const size_t length = strnlen(text, value_size);
    // strnlen returns value_size when it meets no zero. "TRUE" with size 5 gives 4 and passes;
    // with size 4 it also gives 4 and is refused, as is size 0.
    if (length == value_size) return Invalid(KRSUPT_E_BAD_VALUE);
    const std::string_view value_text(text, length);
    if (HasLineBreak(value_text)) return Invalid(KRSUPT_E_BAD_VALUE);

    krsupt::FileSnapshot snapshot;
    const int32_t read_status = krsupt::ReadSnapshot(path, &snapshot);
    if (read_status != KRSUPT_OK) return read_status;
    // A missing file comes back as KRSUPT_OK with exists false, so the flag decides here whether
    // the edit goes on.
    if (!snapshot.exists && flag != KRSUPT_FLAG_CREATE_FILE) {
        errno = ENOENT;
        return KRSUPT_E_FILE_NOT_FOUND;
    }

    const std::string updated = krsupt::SetIniValue(snapshot.content, section, key, value_text);
    // Equal text leaves nothing to write, so the file is not replaced. The exists test keeps a
    // missing file on its way to being created.
    if (snapshot.exists && updated == snapshot.content) return KRSUPT_OK;
    return krsupt::ReplaceFile(snapshot, updated);
}

// Why a write was refused, in the words of the status; the errno where the
// system said it.
std::string RefusalReason(int32_t status, int error) {
    // The errno comes in as a copy, since building these strings may change the live one.
    const auto with_errno = [error](const char* what) {
        return std::string(what) + ": " + standin_log::ErrnoText(error);
    };
    switch (status) {
        case KRSUPT_E_INVALID_ARGUMENT:
            return "null argument or empty path";
        case KRSUPT_E_UNKNOWN_VALUE_TYPE:
            return "value type is not text";
        case KRSUPT_E_UNKNOWN_FLAG:
            return "unknown flag";
        case KRSUPT_E_BAD_SECTION:
            return "bad section name";
        case KRSUPT_E_BAD_KEY:
            return "bad key name";
        case KRSUPT_E_BAD_VALUE:
            return "bad value text (line break, or no terminating zero within its size)";
        case KRSUPT_E_FILE_NOT_FOUND:
            return "no such file, and creating it was not asked for";
        case KRSUPT_E_DIRECTORY_NOT_FOUND:
            return with_errno("directory missing");
        case KRSUPT_E_NOT_REGULAR_FILE:
            return "not a regular file";
        case KRSUPT_E_ACCESS_DENIED:
            return with_errno("access denied");
        case KRSUPT_E_READ_FAILED:
            return with_errno("read failed");
        case KRSUPT_E_WRITE_FAILED:
            return with_errno("write failed; the old file is unchanged");
        case KRSUPT_E_NO_MEMORY:
            return "out of memory";
        case KRSUPT_E_SYMBOLIC_LINK:
            return "symbolic link";
        default:
            return "status " + std::to_string(status);
    }
}

int32_t WriteIniValueOrNoMemory(const char* section, const char* key, int32_t value_type,
                                const void* value, uint32_t value_size, const char* path,
                                int32_t flag) noexcept {
    // An exception leaving this noexcept function would end the process, and C callers could not
    // handle one, so it becomes a status.
    try {
        return WriteIniValue(section, key, value_type, value, value_size, path, flag);
    } catch (...) {
        // Only the string buffers can throw here (std::bad_alloc,
        // std::length_error): memory ran out.
        errno = ENOMEM;
        return KRSUPT_E_NO_MEMORY;
    }
}

}  // namespace

extern "C" KRSUPT_API int32_t HXWriteINIPathFileValue(const char* section, const char* key,
                                                      int32_t value_type, const void* value,
                                                      uint32_t value_size, const char* path,
                                                      int32_t flag) {
    const int32_t status =
        WriteIniValueOrNoMemory(section, key, value_type, value, value_size, path, flag);
    if (status != KRSUPT_OK) {
        // Taken at once, because building the reason and logging it may overwrite errno.
        const int error = errno;
        try {
            // A null path is itself one of the refusals, and printing null with %s is undefined,
            // hence the substitute.
            krsupt::Log(LOG_ERR, "INI write refused: %s: %s", path != nullptr ? path : "(null)",
                        RefusalReason(status, error).c_str());
        } catch (...) {
            // No memory for the reason's text: the status still says it.
        }
        // Put back so that the caller reads the refusal's errno, not one left by logging.
        errno = error;
    }
    return status;
}
