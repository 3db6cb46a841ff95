#include "certificate/previous_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "certificate/bundle_store.h"
#include "platform/file_owner.h"
#include "platform/file_replacement.h"

namespace vek::certificate {
namespace {

using vek::platform::DirectoryOf;
using vek::platform::FileReplacement;
using vek::platform::HiddenSiblingOf;
using vek::platform::RemoveTemporariesOf;
using vek::platform::ReplaceFile;
using vek::platform::SyncDirectory;

bool RemoveIfPresent(const std::string& path) {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// rename() between two links of one file does nothing, so that case unlinks
// the kept name instead; either way the bundle path holds the kept bundle.
bool PutBack(const std::string& previous_path, const std::string& bundle_path) {
    struct stat previous_status {};
    struct stat bundle_status {};
    if (lstat(previous_path.c_str(), &previous_status) == 0 &&
        lstat(bundle_path.c_str(), &bundle_status) == 0 &&
        previous_status.st_dev == bundle_status.st_dev &&
        previous_status.st_ino == bundle_status.st_ino) {
        return unlink(previous_path.c_str()) == 0;
    }
    return rename(previous_path.c_str(), bundle_path.c_str()) == 0;
}

// Copies `source` to `target` through ReplaceFile, for file systems without
// hard links.
bool CopyFile(const std::string& source, const std::string& target) {
    vek::platform::FilePtr input(std::fopen(source.c_str(), "rb"));
    if (!input) return false;
    const FileReplacement copied = ReplaceFile(target, kBundleMode, [&](std::FILE* output) {
        char block[4096];
        size_t length = 0;
        while ((length = std::fread(block, 1, sizeof block, input.get())) > 0) {
            if (std::fwrite(block, 1, length, output) != length) return false;
        }
        return std::ferror(input.get()) == 0;
    });
    return copied == FileReplacement::kReplaced;
}

}  // namespace

std::string PreviousBundlePath(const std::string& bundle_path) {
    return HiddenSiblingOf(bundle_path, ".previous");
}

PreviousBundle::PreviousBundle(std::string bundle_path)
    : bundle_path_(std::move(bundle_path)), previous_path_(PreviousBundlePath(bundle_path_)) {}

bool PreviousBundle::Keep() {
    struct stat bundle_status;
    if (lstat(bundle_path_.c_str(), &bundle_status) != 0) return errno == ENOENT;
    if (!RemoveIfPresent(previous_path_)) return false;
    if (link(bundle_path_.c_str(), previous_path_.c_str()) != 0 &&
        !CopyFile(bundle_path_, previous_path_)) {
        const int saved = errno;
        RemoveIfPresent(previous_path_);
        errno = saved;
        return false;
    }
    if (!SyncDirectory(DirectoryOf(bundle_path_))) {
        const int saved = errno;
        RemoveIfPresent(previous_path_);
        errno = saved;
        return false;
    }
    kept_ = true;
    return true;
}

void PreviousBundle::Discard() {
    if (!kept_) return;
    kept_ = false;
    // Should the unlink fail, the next run would restore a bundle the
    // controller no longer holds; it then provisions anew all the same.
    if (unlink(previous_path_.c_str()) == 0) SyncDirectory(DirectoryOf(bundle_path_));
}

BundleCleanUp PreviousBundle::Restore() {
    if (kept_) {
        // rename replaces the run's bundle in one step: a kill leaves one of the two.
        if (!PutBack(previous_path_, bundle_path_)) return BundleCleanUp::kFailed;
        kept_ = false;
        SyncDirectory(DirectoryOf(bundle_path_));
        return BundleCleanUp::kRestored;
    }
    if (unlink(bundle_path_.c_str()) != 0) {
        return errno == ENOENT ? BundleCleanUp::kNoBundleLeft : BundleCleanUp::kFailed;
    }
    SyncDirectory(DirectoryOf(bundle_path_));
    return BundleCleanUp::kRemoved;
}

bool SettleLeftovers(const std::string& bundle_path) {
    const std::string previous_path = PreviousBundlePath(bundle_path);
    bool restored = false;
    struct stat previous_status;
    if (lstat(previous_path.c_str(), &previous_status) == 0) {
        // Whatever the bundle path holds now was never accepted by the controller.
        restored = PutBack(previous_path, bundle_path);
        SyncDirectory(DirectoryOf(bundle_path));
    }
    RemoveTemporariesOf(bundle_path);
    RemoveTemporariesOf(previous_path);
    return restored;
}

}  // namespace vek::certificate
