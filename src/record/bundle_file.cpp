/*
 * Finds out which bundle lies at a path at the least cost. LookAtBundle compares stat data with
 * the described files and takes over the hash of a match; otherwise it reads the file under a size
 * cap and hashes it. A failing return leaves present false, even where the identity fields are
 * already filled.
 */
#include "record/bundle_file.h"

#include <sys/stat.h>

#include "platform/capped_file_read.h"

namespace vek::record {
namespace {

void TakeIdentity(const struct stat& status, BundleFile* file) {
    file->size = static_cast<uint64_t>(status.st_size);
    file->device = static_cast<uint64_t>(status.st_dev);
    file->inode = static_cast<uint64_t>(status.st_ino);
    file->mtime_ns = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                     static_cast<int64_t>(status.st_mtim.tv_nsec);
}

bool SameOnDisk(const BundleFile& a, const BundleFile& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_ns == b.mtime_ns;
}

}  // namespace

BundleAtPath LookAtBundle(const std::string& path,
                          std::initializer_list<const BundleFile*> described) {
    BundleAtPath bundle;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return bundle;
    TakeIdentity(status, &bundle.file);
    for (const BundleFile* known : described) {
        if (known != nullptr && SameOnDisk(*known, bundle.file)) {
            bundle.present = true;
            bundle.file.sha256 = known->sha256;
            return bundle;
        }
    }
    // The path may have been replaced since the stat, so the identity is taken anew from the
    // status that comes with the read; otherwise one file's inode could be paired with another's
    // hash.
    vek::platform::CappedRead read = vek::platform::ReadCappedFile(path, kMostBundleBytes);
    if (read.state != vek::platform::CappedReadState::kRead) return bundle;
    // What was read is what the record describes from now on.
    TakeIdentity(read.status, &bundle.file);
    bundle.file.sha256 = Sha256Hex(read.bytes);
    if (bundle.file.sha256.empty()) return bundle;
    bundle.present = true;
    bundle.bytes = std::move(read.bytes);
    return bundle;
}

bool IsDescribedFile(const BundleFile& file, const BundleFile* known) {
    // Device, inode and time are left out: a copy with the same bytes is still the described file.
    return known != nullptr && file.size == known->size && file.sha256 == known->sha256;
}

std::optional<BundleFile> BundleFileAt(const std::string& path) {
    BundleAtPath bundle = LookAtBundle(path, {});
    if (!bundle.present) return std::nullopt;
    return std::move(bundle.file);
}

}  // namespace vek::record
