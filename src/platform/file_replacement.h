// Replacing a file as a whole: the new content goes to a fresh file in the
// same directory, reaches the disk, is renamed onto the path, and the
// directory entry reaches the disk too (unless the caller leaves that to the
// system). A failure leaves whatever was at the path untouched and no
// temporary file behind, and a link planted at the path is replaced rather
// than written through. Used for the bundle, its kept copy where hard links
// fail, the exported certificate text, the run record, the kept proof and
// vekcertprov-status's --output file, and for clearing the temporary files
// that killed writers (this one and the INI writer) left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace vek::platform {

enum class FileReplacement {
    kReplaced,
    kNotCreated,  // the new file could not be created; errno tells why
    kNotWritten,  // writing, flushing, closing, renaming or syncing failed; errno tells
                  // why (0: the writer failed without setting it)
};

// Whether ReplaceFile waits for the directory entry to reach the disk. The new
// content always does before the rename, so a crash leaves the old file or the
// new one, each whole; without the wait it may leave the old one. The spare
// exchange (spare_exchange.h) without the wait also leaves the content's
// cache flush to the rename's commit.
enum class EntrySync { kWait, kLeaveToTheSystem };

// `write` fills the new file and reports whether it succeeded. The new file
// gets `mode` whatever the umask.
FileReplacement ReplaceFile(const std::string& path, mode_t mode,
                            const std::function<bool(std::FILE*)>& write,
                            EntrySync entry_sync = EntrySync::kWait);

// A file made by mkstemp beside its target, removed again unless renamed
// onto it (file_replacement.cpp).
class TemporaryFile;

// A replacement written ahead of the decision to make it: the new file beside
// `path` is made, filled with `content` and on disk when the constructor
// returns, so that Commit() is only the rename. Removed again unless
// committed.
class PreparedReplacement {
  public:
    PreparedReplacement(std::string path, mode_t mode, const std::string& content);
    ~PreparedReplacement();
    PreparedReplacement(const PreparedReplacement&) = delete;
    PreparedReplacement& operator=(const PreparedReplacement&) = delete;

    const std::string& content() const { return content_; }
    // kReplaced, or what failed, with errno set, as ReplaceFile says it.
    FileReplacement Commit(EntrySync entry_sync);

  private:
    std::string path_;
    std::string content_;
    std::unique_ptr<TemporaryFile> temporary_;
    FileReplacement failure_ = FileReplacement::kReplaced;  // of the preparation
    int error_ = 0;
    bool committed_ = false;
};

// Why ReplaceFile(path, ...) failed, for a log line: "cannot create a file in
// <directory>: <errno>" or "writing <path> failed: <errno>" (`error_number`
// is the errno ReplaceFile left).
std::string ReplacementFailureText(FileReplacement failure, const std::string& path,
                                   int error_number);

// The directory part of `path` ("." when it has none).
std::string DirectoryOf(const std::string& path);
// The bare file name of `path`.
std::string NameOf(const std::string& path);
// The hidden name ".<name of path><suffix>" in the directory of `path`.
std::string HiddenSiblingOf(const std::string& path, const std::string& suffix);
// fsync of a directory, so that a rename or unlink in it survives a power cut.
bool SyncDirectory(const std::string& directory);

// Removes the files of `directory` named `prefix` followed by exactly
// `random_length` letters or digits, as mkstemp makes them, and nothing
// else; the directory is synced when any went. The number removed (0 also
// when the directory cannot be read).
int RemoveTemporaries(const std::string& directory, const std::string& prefix,
                      std::string::size_type random_length);

// Removes the temporary files of ReplaceFile for `path` (".<name>.XXXXXX" in
// its directory) that a killed writer left, as RemoveTemporaries does.
int RemoveTemporariesOf(const std::string& path);

// RemoveTemporariesOf, of the files last changed more than `age` ago: where
// writers may run side by side (two --verify), one never removes the file
// another is writing.
int RemoveStaleTemporariesOf(const std::string& path, std::chrono::seconds age);

}  // namespace vek::platform
