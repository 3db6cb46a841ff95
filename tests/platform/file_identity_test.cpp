// A file's identity tells whether a path still holds the file it held: it
// stays while nothing touches the file and changes with each way a run or
// an administrator can change what the path holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/file_identity.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using platform::IdentityOf;

// The file's times put back to an old moment, so that a change made now
// shows in them whatever the clock's granularity.
void AgeFile(const std::string& path) {
    const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
}

struct ChangeCase {
    const char* name;
    std::function<void(const std::string& path, const ScratchDirectory& scratch)> change;
};

class FileIdentityChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FileIdentityChangeTest, ChangesTheIdentity) {
    ScratchDirectory scratch;
    const std::string path = scratch / "rceclient.p12";
    WriteFile(path, "bundle bytes");
    AgeFile(path);
    const auto before = IdentityOf(path);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(IdentityOf(path), before) << "untouched";
    GetParam().change(path, scratch);
    EXPECT_NE(IdentityOf(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileIdentityChangeTest,
    ::testing::Values(
        // Another file of the same size and times renamed onto the path.
        ChangeCase{"ReplacedByRename",
                   [](const std::string& path, const ScratchDirectory& scratch) {
                       const std::string other = scratch / "other";
                       WriteFile(other, "bundle bytes");
                       AgeFile(other);
                       ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
                   }},
        ChangeCase{"WrittenInPlaceAtTheSameSize",
                   [](const std::string& path, const ScratchDirectory&) {
                       const int descriptor = open(path.c_str(), O_WRONLY);
                       ASSERT_GE(descriptor, 0);
                       EXPECT_EQ(pwrite(descriptor, "B", 1, 0), 1);
                       close(descriptor);
                   }},
        ChangeCase{"Shortened",
                   [](const std::string& path, const ScratchDirectory&) {
                       ASSERT_EQ(truncate(path.c_str(), 3), 0);
                   }},
        ChangeCase{"Removed", [](const std::string& path,
                                 const ScratchDirectory&) { ASSERT_EQ(unlink(path.c_str()), 0); }},
        ChangeCase{"ReplacedByALink",
                   [](const std::string& path, const ScratchDirectory& scratch) {
                       const std::string other = scratch / "other";
                       WriteFile(other, "bundle bytes");
                       ASSERT_EQ(unlink(path.c_str()), 0);
                       ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
                   }}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST(FileIdentityTest, NothingAtThePathHasNone) {
    ScratchDirectory scratch;
    EXPECT_FALSE(IdentityOf(scratch / "missing").has_value());
}

}  // namespace
}  // namespace vek::test
