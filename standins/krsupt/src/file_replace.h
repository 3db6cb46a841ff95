// Reading a file whole and replacing it atomically: a temporary file in the
// same directory, flushed to disk, then renamed over the old one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace krsupt {

struct FileSnapshot {
    bool exists = false;
    std::string path;  // the file to replace
    std::string content;
    mode_t mode = 0644;  // permission bits a new file gets
    uid_t owner = 0;
    gid_t group = 0;
};

// Reads the file at `path` into `snapshot`. A missing file (or missing
// directory) is KRSUPT_OK with snapshot->exists false; a symbolic link at the
// path is KRSUPT_E_SYMBOLIC_LINK; other results are KRSUPT_E_* statuses.
// On failure errno tells why.
int32_t ReadSnapshot(const char* path, FileSnapshot* snapshot);

// Replaces the file of `snapshot` with `content`, keeping its mode and, where
// permitted, its owner. Leaves the old file and no temporary file behind on
// failure. Returns KRSUPT_OK or a KRSUPT_E_* status; on failure errno tells why.
int32_t ReplaceFile(const FileSnapshot& snapshot, std::string_view content);

}  // namespace krsupt
