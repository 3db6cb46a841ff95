#include "file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "krsupt.h"
#include "krsupt/ini_temporary_files.h"
#include "vek/descriptor.h"

namespace krsupt {
namespace {

// A temporary file that is removed again unless it was renamed into place.
class TemporaryFile {
  public:
    TemporaryFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    ~TemporaryFile() {
        const int saved_errno = errno;
        if (!name_.empty()) ::unlink(name_.c_str());
        errno = saved_errno;
    }
    const std::string& name() const { return name_; }
    vek::Descriptor& fd() { return fd_; }
    // The file now has its final name; nothing is left to remove.
    void Committed() { name_.clear(); }

  private:
    std::string name_;
    vek::Descriptor fd_;
};

bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool IsPermissionError(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// "dir/" of "dir/name" ("" for a bare name) and "name".
void SplitPath(const std::string& path, std::string* directory_prefix, std::string* base_name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory_prefix->clear();
        *base_name = path;
    } else {
        *directory_prefix = path.substr(0, slash + 1);
        *base_name = path.substr(slash + 1);
    }
}

}  // namespace

int32_t ReadSnapshot(const char* path, FileSnapshot* snapshot) {
    snapshot->path = path;
    // Non-blocking, so a FIFO at the path is reported instead of waited on.
    // Not through a symbolic link: root would rewrite whatever it points to.
    vek::Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        const int error = errno;
        struct stat link_status;
        if (error == ELOOP && ::lstat(path, &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
            errno = ELOOP;
            return KRSUPT_E_SYMBOLIC_LINK;
        }
        errno = error;
        if (error == ENOENT || error == ENOTDIR) {
            snapshot->exists = false;
            return KRSUPT_OK;
        }
        return IsPermissionError(error) ? KRSUPT_E_ACCESS_DENIED : KRSUPT_E_READ_FAILED;
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) return KRSUPT_E_READ_FAILED;
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return KRSUPT_E_NOT_REGULAR_FILE;
    }

    // One buffer of the file's size; the edit makes one more.
    std::string content;
    content.reserve(static_cast<size_t>(status.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            return KRSUPT_E_READ_FAILED;
        }
        if (count == 0) break;
        content.append(chunk, static_cast<size_t>(count));
    }

    snapshot->exists = true;
    snapshot->content = std::move(content);
    snapshot->mode = status.st_mode & 07777;
    snapshot->owner = status.st_uid;
    snapshot->group = status.st_gid;
    return KRSUPT_OK;
}

int32_t ReplaceFile(const FileSnapshot& snapshot, std::string_view content) {
    // The directory may allow a replacement even where the file itself is
    // read-only; respect the file's own protection.
    if (snapshot.exists && ::faccessat(AT_FDCWD, snapshot.path.c_str(), W_OK, AT_EACCESS) != 0) {
        return KRSUPT_E_ACCESS_DENIED;
    }

    std::string directory_prefix;
    std::string base_name;
    SplitPath(snapshot.path, &directory_prefix, &base_name);
    // The pattern callers rely on to clear what a killed writer left.
    std::string name = directory_prefix + KRSUPT_INI_TEMPORARY_PREFIX +
                       base_name.substr(0, KRSUPT_INI_TEMPORARY_NAME_LIMIT) +
                       KRSUPT_INI_TEMPORARY_SUFFIX;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return KRSUPT_E_DIRECTORY_NOT_FOUND;
        return IsPermissionError(errno) ? KRSUPT_E_ACCESS_DENIED : KRSUPT_E_WRITE_FAILED;
    }
    TemporaryFile temporary(std::move(name), fd);

    if (!WriteAll(fd, content)) return KRSUPT_E_WRITE_FAILED;
    if (snapshot.exists && (snapshot.owner != ::geteuid() || snapshot.group != ::getegid())) {
        // Done before fchmod, because a change of owner clears set-id bits.
        if (::fchown(fd, snapshot.owner, snapshot.group) != 0) {
            // Only a privileged writer can hand the file back to its owner;
            // for anyone else the new file is theirs, as with any editor that
            // replaces files.
        }
    }
    if (::fchmod(fd, snapshot.mode) != 0) return KRSUPT_E_WRITE_FAILED;
    if (::fsync(fd) != 0) return KRSUPT_E_WRITE_FAILED;
    if (!temporary.fd().Close()) return KRSUPT_E_WRITE_FAILED;
    // rename() replaces a symbolic link put at the path meanwhile, never its target.
    if (::rename(temporary.name().c_str(), snapshot.path.c_str()) != 0) {
        return IsPermissionError(errno) ? KRSUPT_E_ACCESS_DENIED : KRSUPT_E_WRITE_FAILED;
    }
    temporary.Committed();

    // Make the rename itself durable. The new file is in place either way, so
    // a failure here is not reported.
    const std::string directory = directory_prefix.empty() ? "." : directory_prefix;
    vek::Descriptor directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory_fd.get() >= 0) (void)::fsync(directory_fd.get());
    return KRSUPT_OK;
}

}  // namespace krsupt
