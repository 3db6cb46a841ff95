// Replacing through a spare: the path holds the new content, the earlier file
// waits beside it as the next spare and is written over in place next time;
// a spare that is not a plain file of this process alone is never written
// through; a failed write leaves the path as it was and no spare.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "platform/spare_exchange.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using platform::EntrySync;
using platform::FileReplacement;
using platform::ReplaceThroughSpare;
using platform::SpareOf;

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(SpareExchangeTest, EarlierFileBecomesTheSpareAndIsWrittenOverNextTime) {
    ScratchDirectory scratch;
    const std::string path = scratch / "last-run.json";
    const std::string spare = SpareOf(path);
    EXPECT_EQ(spare, scratch / ".last-run.json.spare");

    // The first one has nothing to exchange with.
    ASSERT_EQ(ReplaceThroughSpare(path, 0644, "first, a longer one\n", EntrySync::kWait),
              FileReplacement::kReplaced);
    EXPECT_EQ(ReadFile(path), "first, a longer one\n");
    EXPECT_EQ(scratch.Entries(), std::set<std::string>{"last-run.json"});
    const ino_t first = InodeOf(path);

    ASSERT_EQ(ReplaceThroughSpare(path, 0644, "second\n", EntrySync::kLeaveToTheSystem),
              FileReplacement::kReplaced);
    EXPECT_EQ(ReadFile(path), "second\n");
    EXPECT_EQ(ReadFile(spare), "first, a longer one\n");
    EXPECT_EQ(InodeOf(spare), first);
    const ino_t second = InodeOf(path);

    // From now on the two files take turns, each written over whole.
    ASSERT_EQ(chmod(spare.c_str(), 0600), 0);
    ASSERT_EQ(ReplaceThroughSpare(path, 0644, "third\n", EntrySync::kWait),
              FileReplacement::kReplaced);
    EXPECT_EQ(ReadFile(path), "third\n");
    EXPECT_EQ(InodeOf(path), first);
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(ReadFile(spare), "second\n");
    EXPECT_EQ(InodeOf(spare), second);
    EXPECT_EQ(scratch.Entries(), (std::set<std::string>{"last-run.json", ".last-run.json.spare"}));
}

// A link at the spare's name is not written through: the file it names keeps
// its content, and the replacement still happens.
TEST(SpareExchangeTest, LinkAtTheSpareIsNotWrittenThrough) {
    const struct {
        const char* name;
        int (*make)(const char* target, const char* link);
    } cases[] = {{"symbolic link", symlink}, {"hard link", link}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        const std::string path = scratch / "last-run.json";
        const std::string other = scratch / "other";
        WriteFile(path, "earlier\n");
        WriteFile(other, "not to be touched\n");
        ASSERT_EQ(c.make(other.c_str(), SpareOf(path).c_str()), 0);

        ASSERT_EQ(ReplaceThroughSpare(path, 0644, "new\n", EntrySync::kWait),
                  FileReplacement::kReplaced);
        EXPECT_EQ(ReadFile(path), "new\n");
        EXPECT_EQ(ReadFile(other), "not to be touched\n");
        EXPECT_EQ(scratch.Entries(), (std::set<std::string>{"last-run.json", "other"}));
    }
}

// A full disk while the spare is written: the path keeps its file, and the
// spare, which may hold part of the new content, goes.
TEST(SpareExchangeTest, FailedWriteLeavesThePathAndNoSpare) {
    ScratchDirectory scratch;
    const std::string path = scratch / "last-run.json";
    ASSERT_EQ(ReplaceThroughSpare(path, 0644, "earlier\n", EntrySync::kWait),
              FileReplacement::kReplaced);
    ASSERT_EQ(ReplaceThroughSpare(path, 0644, "second\n", EntrySync::kWait),
              FileReplacement::kReplaced);
    ASSERT_TRUE(FileExists(SpareOf(path)));
    {
        FileSizeLimit limit(16);
        EXPECT_EQ(ReplaceThroughSpare(path, 0644, std::string(64, 'x'), EntrySync::kWait),
                  FileReplacement::kNotWritten);
    }
    EXPECT_EQ(ReadFile(path), "second\n");
    EXPECT_EQ(scratch.Entries(), std::set<std::string>{"last-run.json"});
}

}  // namespace
}  // namespace vek::test
