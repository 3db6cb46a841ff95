// Telling whether the bundle at the path is a file a record already
// describes, without opening the bundle: first by where the file is on disk
// (device, inode, size, modification time), then by the hash of its bytes.
#pragma once

#include <optional>
#include <string>

#include "record/run_record.h"

namespace vek::record {

// The bundle at `path`, as far as the question needs it.
struct BundleAtPath {
    bool present = false;  // a regular file that could be read
    BundleFile file;
    std::string bytes;  // read only when no described file was the same on disk
};

// The bundle at `path`; `described` are the files whose certificates are
// known. When one of them is the same file on disk, the bytes are not read
// and the hash is that file's; else the bytes are read and hashed.
BundleAtPath LookAtBundle(const std::string& path,
                          std::initializer_list<const BundleFile*> described);

// Whether `file`, found at the path, is the described file `known`.
bool IsDescribedFile(const BundleFile& file, const BundleFile* known);

}  // namespace vek::record
