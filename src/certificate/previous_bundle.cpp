#include "certificate/previous_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "certificate/bundle_store.h"
#include "certificate/unconfirmed_bundle.h"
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

bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool RemoveIfPresent(const std::string& path) {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// rename() between two links of one file does nothing, so that case unlinks
// the kept name instead; either way the bundle path holds the kept bundle.
RollBack PutBack(const std::string& previous_path, const std::string& bundle_path) {
    struct stat previous_status {};
    struct stat bundle_status {};
    if (lstat(previous_path.c_str(), &previous_status) == 0 &&
        lstat(bundle_path.c_str(), &bundle_status) == 0 &&
        previous_status.st_dev == bundle_status.st_dev &&
        previous_status.st_ino == bundle_status.st_ino) {
        return unlink(previous_path.c_str()) == 0 ? RollBack::kPreviousKept : RollBack::kFailed;
    }
    return rename(previous_path.c_str(), bundle_path.c_str()) == 0 ? RollBack::kPreviousRestored
                                                                   : RollBack::kFailed;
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

bool CreateMarker(const std::string& path) {
    vek::platform::Descriptor marker(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kBundleMode));
    return marker.get() >= 0;
}

// Removes the bundle at the path, then the marker that says there was none:
// a kill in between leaves the marker, and the next run removes again.
RollBack RemoveRunBundle(const std::string& bundle_path, const std::string& no_previous_path) {
    if (!RemoveIfPresent(bundle_path) || !RemoveIfPresent(no_previous_path))
        return RollBack::kFailed;
    SyncDirectory(DirectoryOf(bundle_path));
    return RollBack::kNone;
}

}  // namespace

std::string PreviousBundlePath(const std::string& bundle_path) {
    return HiddenSiblingOf(bundle_path, ".previous");
}

// Not six letters or digits after the dot, so never taken for a writer's
// temporary file.
std::string NoPreviousBundlePath(const std::string& bundle_path) {
    return HiddenSiblingOf(bundle_path, ".no-previous");
}

PreviousBundle::PreviousBundle(std::string bundle_path)
    : bundle_path_(std::move(bundle_path)),
      previous_path_(PreviousBundlePath(bundle_path_)),
      no_previous_path_(NoPreviousBundlePath(bundle_path_)) {}

bool PreviousBundle::KeepAside() {
    if (!RemoveIfPresent(previous_path_) || !RemoveIfPresent(no_previous_path_)) return false;
    Kept kept = Kept::kNothing;
    if (!Exists(bundle_path_)) {
        if (errno != ENOENT) return false;
        if (CreateMarker(no_previous_path_)) {
            kept = Kept::kMarker;
        } else if (errno == ENOENT) {
            return true;  // no directory: nothing to keep, and the bundle writer says why
        }
    } else if (link(bundle_path_.c_str(), previous_path_.c_str()) == 0 ||
               CopyFile(bundle_path_, previous_path_)) {
        kept = Kept::kCopy;
    }
    if (kept == Kept::kNothing || !SyncDirectory(DirectoryOf(bundle_path_))) {
        const int saved = errno;
        RemoveIfPresent(previous_path_);
        RemoveIfPresent(no_previous_path_);
        errno = saved;
        return false;
    }
    kept_ = kept;
    return true;
}

bool PreviousBundle::DropKeptState() {
    if (kept_ == Kept::kNothing) return true;
    const std::string& kept_path = kept_ == Kept::kCopy ? previous_path_ : no_previous_path_;
    kept_ = Kept::kNothing;
    // One unlink: the shortest step there can be after the controller's last answer.
    if (!RemoveIfPresent(kept_path)) return false;
    SyncDirectory(DirectoryOf(bundle_path_));
    return true;
}

RollBack PreviousBundle::RollBackRun() {
    switch (kept_) {
        case Kept::kNothing:
            return RollBack::kUnchanged;
        case Kept::kCopy: {
            // rename replaces the run's bundle in one step: a kill leaves one of the two.
            const RollBack result = PutBack(previous_path_, bundle_path_);
            if (result == RollBack::kFailed) return result;
            kept_ = Kept::kNothing;
            SyncDirectory(DirectoryOf(bundle_path_));
            return result;
        }
        case Kept::kMarker: {
            const RollBack result = RemoveRunBundle(bundle_path_, no_previous_path_);
            if (result != RollBack::kFailed) kept_ = Kept::kNothing;
            return result;
        }
    }
    return RollBack::kFailed;
}

KilledRunSettled SettleKilledRun(const std::string& bundle_path,
                                 const std::function<std::optional<bool>()>& bundle_is_confirmed) {
    const std::string previous_path = PreviousBundlePath(bundle_path);
    const std::string no_previous_path = NoPreviousBundlePath(bundle_path);
    KilledRunSettled settled = KilledRunSettled::kNothingKept;
    const bool previous_kept = Exists(previous_path);
    if (previous_kept || Exists(no_previous_path)) {
        // Only a record of the confirmed certificate tells a bundle the
        // controller took whole (a kill just after its last answer) from one
        // it never did; without one the kept state wins.
        const std::optional<bool> confirmed =
            bundle_is_confirmed ? bundle_is_confirmed() : std::nullopt;
        if (confirmed.value_or(false)) {
            settled = RemoveIfPresent(previous_path) && RemoveIfPresent(no_previous_path)
                          ? KilledRunSettled::kRunBundleKept
                          : KilledRunSettled::kFailed;
        } else if (previous_kept) {
            settled = PutBack(previous_path, bundle_path) != RollBack::kFailed &&
                              RemoveIfPresent(no_previous_path)
                          ? KilledRunSettled::kPreviousPutBack
                          : KilledRunSettled::kFailed;
        } else {
            settled = RemoveRunBundle(bundle_path, no_previous_path) == RollBack::kFailed
                          ? KilledRunSettled::kFailed
                          : KilledRunSettled::kRunBundleRemoved;
        }
        const int saved = errno;
        SyncDirectory(DirectoryOf(bundle_path));
        errno = saved;
    }
    const int saved = errno;
    RemoveTemporariesOf(bundle_path);
    RemoveTemporariesOf(previous_path);
    RemoveTemporariesOf(UnconfirmedBundlePath(bundle_path));
    errno = saved;
    return settled;
}

}  // namespace vek::certificate
