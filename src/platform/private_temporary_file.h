// A private temporary file (mode 0600, made with mkstemp) for a library that
// writes a file by path; removed when its owner goes.
#pragma once

#include <string>

namespace vek::platform {

class PrivateTemporaryFile {
  public:
    // Makes "<directory>/<prefix>XXXXXX"; valid() is false (errno set) when
    // it could not.
    PrivateTemporaryFile(const std::string& directory, const std::string& prefix);
    ~PrivateTemporaryFile();
    PrivateTemporaryFile(const PrivateTemporaryFile&) = delete;
    PrivateTemporaryFile& operator=(const PrivateTemporaryFile&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace vek::platform
