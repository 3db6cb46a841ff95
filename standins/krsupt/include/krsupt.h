// Host support library stand-in (libkrsupt.so.3): memory blocks, the agent's
// directory, and INI values.
#pragma once

#include <stdint.h>

#include "krsupt/ini_temporary_files.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KRSUPT_API __attribute__((visibility("default")))

// Status values. 0 is success; every failure is a distinct positive number,
// so a caller that adds its own -1 stays distinguishable.
enum KrsuptStatus {
    KRSUPT_OK = 0,
    KRSUPT_E_INVALID_ARGUMENT = 1,    // a null pointer argument, or an empty file path
    KRSUPT_E_UNKNOWN_PATH = 2,        // no path is known for this product identifier and path type
    KRSUPT_E_BUFFER_TOO_SMALL = 3,    // the path and its terminating zero do not fit the buffer
    KRSUPT_E_UNKNOWN_VALUE_TYPE = 4,  // the INI value type is not KRSUPT_VALUE_TEXT
    KRSUPT_E_UNKNOWN_FLAG = 5,        // the INI flag is neither 0 nor KRSUPT_FLAG_CREATE_FILE
    KRSUPT_E_BAD_SECTION =
        6,                 // section name empty, padded with blanks, or holding a line break or ']'
    KRSUPT_E_BAD_KEY = 7,  // key empty, padded with blanks, holding a line break or '=',
                           // or starting with '[', ';' or '#'
    KRSUPT_E_BAD_VALUE = 8,  // value holds a line break, or has no terminating zero within its size
    KRSUPT_E_FILE_NOT_FOUND = 9,  // the INI file is missing and the flag does not ask to create it
    KRSUPT_E_DIRECTORY_NOT_FOUND = 10,  // the directory that should hold a new INI file is missing
    KRSUPT_E_NOT_REGULAR_FILE = 11,     // the INI path names a directory, device or other non-file
    KRSUPT_E_ACCESS_DENIED =
        12,  // no permission to read or replace the file (e.g. read-only file or directory)
    KRSUPT_E_READ_FAILED = 13,  // the existing INI file could not be read
    KRSUPT_E_WRITE_FAILED =
        14,  // writing, flushing or renaming the new file failed; the old one is intact
    KRSUPT_E_NO_MEMORY = 15,  // memory ran out while editing the file; nothing was written
    KRSUPT_E_SYMBOLIC_LINK =
        16,  // the INI path is a symbolic link; neither the link nor its target is touched
};

// ---------------------------------------------------------------------------
// Memory blocks
//
// Blocks are released with HXFreeMem only (never free()), and HXFreeMem
// releases only blocks from HXAllocMem/HXReAllocMem; a pointer of any other
// origin stops the process with a message on standard error.
//
// The content of new bytes is unspecified: it is deliberately not zero, so a
// caller that forgets to clear what it needs shows that in its tests.
//
// A zero size is a valid request: it gives a distinct non-null block with no
// usable bytes, which is released with HXFreeMem like any other. Sizes above
// KRSUPT_MAX_BLOCK_SIZE are refused (null).
// ---------------------------------------------------------------------------
#define KRSUPT_MAX_BLOCK_SIZE 0x7FFFFFFFu

// A block of `size` bytes, or null when memory is short or size is too large.
KRSUPT_API void* HXAllocMem(uint32_t size);

// Resizes `block` (null: behaves like HXAllocMem) to `size` bytes, keeping the
// first min(old, new) bytes. Returns the block, possibly moved, or null; after
// null the old block is unchanged and still the caller's to release. A zero
// size shrinks the block to an empty one (non-null), never releases it.
KRSUPT_API void* HXReAllocMem(void* block, uint32_t size);

// Releases a block; null is ignored.
KRSUPT_API void HXFreeMem(void* block);

// ---------------------------------------------------------------------------
// Product paths
// ---------------------------------------------------------------------------
#define KRSUPT_PRODUCT_AGENT 34
#define KRSUPT_PATH_AGENT_DIRECTORY 64

// Environment variable that, when set and not empty, replaces the agent's
// directory built into the library (for packaging and tests).
#define KRSUPT_AGENT_DIR_ENV "KRSUPT_AGENT_DIR"

// Copies the directory for (product_id, path_type) into `buffer`, zero
// terminated. Known pair: KRSUPT_PRODUCT_AGENT with KRSUPT_PATH_AGENT_DIRECTORY,
// the agent's directory: $KRSUPT_AGENT_DIR if set and not empty, otherwise the
// build's default (/opt/quibro/quenlo/Vek unless configured otherwise).
// `*buffer_size` holds the buffer's size in bytes on entry. On KRSUPT_OK and on
// KRSUPT_E_BUFFER_TOO_SMALL it receives the size the path needs including its
// terminating zero; a buffer that is too small (or null) is left untouched.
// Returns KRSUPT_OK, KRSUPT_E_UNKNOWN_PATH, KRSUPT_E_BUFFER_TOO_SMALL or
// KRSUPT_E_INVALID_ARGUMENT (null buffer_size).
KRSUPT_API int32_t HXGetPathByProductIDandType(int32_t product_id, int32_t path_type, char* buffer,
                                               uint32_t* buffer_size);

// ---------------------------------------------------------------------------
// INI values
// ---------------------------------------------------------------------------
#define KRSUPT_VALUE_TEXT 1  // value is text; value_size counts its terminating zero
#define KRSUPT_FLAG_CREATE_FILE \
    1  // create the file when it is missing (flag 0: missing file is an error)

// Sets `key` in `section` of the INI file at `path` to the text `value`.
//
// Text value: the bytes of `value` before its first zero byte. Only the first
// `value_size` bytes are ever read; a zero must occur among them
// (KRSUPT_E_BAD_VALUE otherwise), bytes after the first zero are ignored.
//
// File syntax, as common INI files have it:
// - "[name]" opens a section; blanks around the name and text after ']' are
//   ignored. "name=value" is a key; blanks around the name and before the value
//   are ignored, the rest of the line is the value (no inline comments).
//   Lines whose first non-blank character is ';' or '#' are comments.
// - Section and key names match without regard to ASCII letter case; the
//   spelling already in the file is kept.
// - LF and CRLF line ends are both read; a replaced line keeps its own line
//   end, added lines use the file's first line end (LF for a new file). A
//   UTF-8 byte order mark at the start is kept.
//
// Editing: every occurrence of the key in the section (also in a repeated
// section) gets the new value, keeping the text before the value. A missing
// key is added after the last key line of the section's first occurrence (or
// right after its header); a missing section is added at the end of the file,
// after a blank line when the file has content. Every other byte of the file
// stays as it was. A file that already holds the value is not rewritten.
//
// Writing: the new content goes to a temporary file in the same directory,
// which is flushed to disk and renamed over the old file, so the old file
// stays whole if anything fails or the process is interrupted; no temporary
// file remains after a failure. Its name follows krsupt/ini_temporary_files.h,
// so that a caller can clear what a killed writer left. The old file's mode (and, where permitted,
// its owner) is kept; a new file gets mode 0644. A symbolic link at the path is refused
// (KRSUPT_E_SYMBOLIC_LINK): a link that an unprivileged user planted would otherwise get root to
// rewrite any file. Links among the directories of the path are followed. A file that the caller
// may not write is refused (KRSUPT_E_ACCESS_DENIED), even though its directory would allow a
// replacement. Memory use is about twice the file's size.
//
// Returns KRSUPT_OK or one of the KRSUPT_E_* statuses above; on any failure
// the file is left exactly as it was, errno tells why (EINVAL for a request
// refused before any file was looked at, ELOOP for a symbolic link, ENOENT
// for a missing file, otherwise the system call's own), and one line
// "INI write refused: <path>: <reason>" goes to the system log (ident krsupt,
// facility daemon).
KRSUPT_API int32_t HXWriteINIPathFileValue(const char* section, const char* key, int32_t value_type,
                                           const void* value, uint32_t value_size, const char* path,
                                           int32_t flag);

#ifdef __cplusplus
}
#endif
