#include "platform/spare_exchange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_owner.h"
#include "platform/whole_write.h"

namespace vek::platform {
namespace {

constexpr const char* kSpareSuffix = ".spare";

// The spare, opened for writing, or an invalid descriptor when there is none
// that may be written over (errno ENOENT: none yet). O_NONBLOCK: a FIFO at
// its name does not hang the open.
Descriptor OpenSpare(const std::string& spare) {
    Descriptor descriptor(
        open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!descriptor.valid()) return descriptor;
    struct stat status {};
    if (fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        status.st_uid != geteuid()) {
        descriptor.reset();
        errno = EEXIST;
    }
    return descriptor;
}

// Whether the spare's content has left the page cache for the disk. With
// kWait it is on stable storage (fdatasync: the content and the length; the
// times need not). With kLeaveToTheSystem it is only written out and may sit
// in the disk's volatile cache: a journalling file system commits the
// exchange that follows with a cache flush, which takes this content with it,
// so a power cut still leaves the earlier file or this one, each whole. That
// skips the flush, which costs the most of a small replacement; it is for
// callers that may lose the new content on a power cut anyway.
bool WriteOut(int descriptor, EntrySync entry_sync) {
    if (entry_sync == EntrySync::kLeaveToTheSystem &&
        sync_file_range(
            descriptor, 0, 0,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
        return true;
    // Where the file system cannot write out a range alone, the full sync.
    return fdatasync(descriptor) == 0;
}

// The content written out in the spare (WriteOut); the spare goes on any
// failure, since it may hold part of it.
bool FillSpare(Descriptor descriptor, const std::string& spare, mode_t mode,
               const std::string& content, EntrySync entry_sync) {
    const bool filled = fchmod(descriptor.get(), mode) == 0 &&
                        WriteWhole(descriptor.get(), content) &&
                        ftruncate(descriptor.get(), static_cast<off_t>(content.size())) == 0 &&
                        WriteOut(descriptor.get(), entry_sync) && descriptor.Close();
    if (!filled) {
        const int error = errno;
        unlink(spare.c_str());
        errno = error;
    }
    return filled;
}

}  // namespace

std::string SpareOf(const std::string& path) {
    return HiddenSiblingOf(path, kSpareSuffix);
}

FileReplacement ReplaceThroughSpare(const std::string& path, mode_t mode,
                                    const std::string& content, EntrySync entry_sync) {
    const std::string spare = SpareOf(path);
    Descriptor descriptor = OpenSpare(spare);
    if (!descriptor.valid() && errno == ENOENT) {
        descriptor.reset(
            open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    } else if (!descriptor.valid()) {
        // Not ours to write over: it goes, and this replacement takes the
        // usual way (the next one makes a new spare).
        unlink(spare.c_str());
    }
    if (!descriptor.valid()) {
        return ReplaceFile(
            path, mode,
            [&](std::FILE* file) {
                return std::fwrite(content.data(), 1, content.size(), file) == content.size();
            },
            entry_sync);
    }
    if (!FillSpare(std::move(descriptor), spare, mode, content, entry_sync))
        return FileReplacement::kNotWritten;
    // Without a file at the path yet, or on a file system that cannot
    // exchange, the spare is renamed onto the path.
    if (renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0 &&
        rename(spare.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(spare.c_str());
        errno = error;
        return FileReplacement::kNotWritten;
    }
    // The exchange is done; a failed directory sync means it may not survive
    // a power cut, which the caller cannot undo either, so it counts as written.
    if (entry_sync == EntrySync::kWait) SyncDirectory(DirectoryOf(path));
    return FileReplacement::kReplaced;
}

}  // namespace vek::platform
