// A private temporary directory (mode 0700, made with mkdtemp) for a file that
// a library writes by path; removed with what it holds when its owner goes.
#pragma once

#include <string>

namespace vek::platform {

class PrivateDirectory {
  public:
    // Makes "<parent>/.<prefix>XXXXXX"; valid() is false (errno set) when it
    // could not.
    PrivateDirectory(const std::string& parent, const std::string& prefix);
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // A path for a file inside it.
    std::string FilePath(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace vek::platform
