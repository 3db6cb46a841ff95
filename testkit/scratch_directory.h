// Scratch space and whole-file helpers shared by the tool's tests and the
// stand-ins' tests: a fresh directory per test below the build tree's scratch
// root, removed again when the test ends.
#pragma once

#include <set>
#include <string>

namespace vek::test {

class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    // Absolute path of `relative` inside the directory.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
    // Names of the directory's own entries, to show what a call left behind.
    std::set<std::string> Entries() const;

  private:
    std::string path_;
};

// A scratch directory that is also the working directory while it lives, for
// code whose fixed paths are relative in the test build.
class ScratchWorkingDirectory : public ScratchDirectory {
  public:
    ScratchWorkingDirectory();
    ~ScratchWorkingDirectory();

  private:
    std::string previous_;
};

// While it lives, writes beyond `bytes` in any file fail (EFBIG) instead of
// raising SIGXFSZ: a full disk, as far as the code under test can tell.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    unsigned long previous_current_;
    void (*previous_handler_)(int);
};

// Whole-file helpers for test inputs and outputs.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
void MakeDirectories(const std::string& path);

}  // namespace vek::test
