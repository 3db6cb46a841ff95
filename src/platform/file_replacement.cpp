#include "platform/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/file_owner.h"
#include "platform/system_log.h"
#include "platform/whole_write.h"

namespace vek::platform {
namespace {

constexpr const char* kTemporarySuffix = ".XXXXXX";
constexpr std::string::size_type kTemporaryRandomLength = 6;  // mkstemp's X's

}  // namespace

// A file made by mkstemp that is removed again unless Commit() renamed it
// onto its target. It owns the descriptor until a stream takes it over.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::string& target)
        : target_(target), path_(HiddenSiblingOf(target, kTemporarySuffix)) {
        descriptor_.reset(mkstemp(path_.data()));
        created_ = descriptor_.valid();
    }
    ~TemporaryFile() {
        descriptor_.reset();
        if (created_ && !committed_) {
            const int saved = errno;
            unlink(path_.c_str());
            errno = saved;
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool created() const { return created_; }
    Descriptor& descriptor() { return descriptor_; }
    bool Commit() {
        if (rename(path_.c_str(), target_.c_str()) != 0) return false;
        committed_ = true;
        return true;
    }

  private:
    std::string target_;
    std::string path_;
    Descriptor descriptor_;
    bool created_ = false;
    bool committed_ = false;
};

namespace {

// True when `entry` (a bare file name) is `prefix` followed by exactly
// `random_length` letters or digits, as mkstemp makes them.
bool IsTemporaryName(const std::string& entry, const std::string& prefix,
                     std::string::size_type random_length) {
    if (entry.size() != prefix.size() + random_length) return false;
    if (entry.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::string::size_type i = prefix.size(); i < entry.size(); ++i) {
        const char c = entry[i];
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric) return false;
    }
    return true;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string HiddenSiblingOf(const std::string& path, const std::string& suffix) {
    return DirectoryOf(path) + "/." + NameOf(path) + suffix;
}

bool SyncDirectory(const std::string& directory) {
    const Descriptor descriptor(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return descriptor.get() >= 0 && fsync(descriptor.get()) == 0;
}

namespace {

// RemoveTemporaries, of the files last changed before `changed_before`
// (seconds since the epoch; 0: whatever their age).
int RemoveTemporariesChangedBefore(const std::string& directory_path, const std::string& prefix,
                                   std::string::size_type random_length, time_t changed_before) {
    DirectoryPtr directory(opendir(directory_path.c_str()));
    if (!directory) return 0;
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(directory.get())) {
        if (!IsTemporaryName(entry->d_name, prefix, random_length)) continue;
        struct stat status {};
        if (changed_before != 0 &&
            (fstatat(dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
             status.st_mtime >= changed_before))
            continue;
        leftovers.push_back(entry->d_name);
    }
    int removed = 0;
    for (const std::string& name : leftovers) {
        if (unlinkat(dirfd(directory.get()), name.c_str(), 0) == 0) ++removed;
    }
    if (removed > 0) SyncDirectory(directory_path);
    return removed;
}

}  // namespace

int RemoveTemporaries(const std::string& directory_path, const std::string& prefix,
                      std::string::size_type random_length) {
    return RemoveTemporariesChangedBefore(directory_path, prefix, random_length, 0);
}

int RemoveTemporariesOf(const std::string& path) {
    return RemoveTemporaries(DirectoryOf(path), "." + NameOf(path) + ".", kTemporaryRandomLength);
}

int RemoveStaleTemporariesOf(const std::string& path, std::chrono::seconds age) {
    const time_t changed_before = std::time(nullptr) - static_cast<time_t>(age.count());
    return RemoveTemporariesChangedBefore(DirectoryOf(path), "." + NameOf(path) + ".",
                                          kTemporaryRandomLength, changed_before);
}

std::string ReplacementFailureText(FileReplacement failure, const std::string& path,
                                   int error_number) {
    if (failure == FileReplacement::kNotCreated)
        return "cannot create a file in " + DirectoryOf(path) + ": " +
               ErrnoText(error_number).c_str();
    return "writing " + path + " failed: " + ErrnoText(error_number).c_str();
}

FileReplacement ReplaceFile(const std::string& path, mode_t mode,
                            const std::function<bool(std::FILE*)>& write, EntrySync entry_sync) {
    TemporaryFile temporary(path);
    if (!temporary.created()) return FileReplacement::kNotCreated;
    // mkstemp's mode is subject to the umask.
    if (fchmod(temporary.descriptor().get(), mode) != 0) return FileReplacement::kNotCreated;
    FilePtr file(fdopen(temporary.descriptor().get(), "wb"));
    if (!file) return FileReplacement::kNotCreated;
    temporary.descriptor().release();  // the stream closes it now
    // The first failing step's errno is kept for the caller's report.
    errno = 0;
    bool replaced =
        write(file.get()) && std::fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
    int failure = replaced ? 0 : errno;
    // The close result matters: the content must have reached the file.
    if (std::fclose(file.release()) != 0 && replaced) {
        replaced = false;
        failure = errno;
    }
    if (replaced && !temporary.Commit()) {
        replaced = false;
        failure = errno;
    }
    if (!replaced) {
        errno = failure;  // the temporary file's owner removes it and keeps errno
        return FileReplacement::kNotWritten;
    }
    // The rename is done; a failed directory sync means it may not survive a
    // power cut, which the caller cannot undo either, so it counts as written.
    if (entry_sync == EntrySync::kWait) SyncDirectory(DirectoryOf(path));
    return FileReplacement::kReplaced;
}

}  // namespace vek::platform

namespace vek::platform {

PreparedReplacement::PreparedReplacement(std::string path, mode_t mode, const std::string& content)
    : path_(std::move(path)),
      content_(content),
      temporary_(std::make_unique<TemporaryFile>(path_)) {
    Descriptor& descriptor = temporary_->descriptor();
    // mkstemp's mode is subject to the umask.
    if (!temporary_->created() || fchmod(descriptor.get(), mode) != 0) {
        failure_ = FileReplacement::kNotCreated;
        error_ = errno;
        return;
    }
    // The content must have reached the disk, and the close must say so.
    if (!WriteWhole(descriptor.get(), content) || fsync(descriptor.get()) != 0 ||
        !descriptor.Close()) {
        failure_ = FileReplacement::kNotWritten;
        error_ = errno;
    }
}

PreparedReplacement::~PreparedReplacement() = default;

FileReplacement PreparedReplacement::Commit(EntrySync entry_sync) {
    if (failure_ != FileReplacement::kReplaced) {
        errno = error_;
        return failure_;
    }
    if (committed_) return FileReplacement::kReplaced;
    if (!temporary_->Commit()) return FileReplacement::kNotWritten;
    committed_ = true;
    if (entry_sync == EntrySync::kWait) SyncDirectory(DirectoryOf(path_));
    return FileReplacement::kReplaced;
}

}  // namespace vek::platform
