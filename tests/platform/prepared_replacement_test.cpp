// A replacement written ahead: kept, it is the file at the path with its
// mode; dropped or failed, the path keeps what it held and nothing is left
// beside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "platform/file_replacement.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using platform::EntrySync;
using platform::FileReplacement;
using platform::PreparedReplacement;

std::vector<std::string> NamesIn(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    return names;
}

TEST(PreparedReplacementTest, KeptDroppedAndFailed) {
    ScratchDirectory scratch;
    const std::string path = scratch / "last-proof.json";
    WriteFile(path, "old\n");
    {
        PreparedReplacement dropped(path, 0644, "dropped\n");
        EXPECT_EQ(NamesIn(scratch.path()).size(), 2U);  // the new file is there, on disk
    }
    EXPECT_EQ(ReadFile(path), "old\n");
    EXPECT_EQ(NamesIn(scratch.path()), std::vector<std::string>{"last-proof.json"});

    {
        PreparedReplacement kept(path, 0640, "new\n");
        EXPECT_EQ(kept.Commit(EntrySync::kLeaveToTheSystem), FileReplacement::kReplaced);
    }
    EXPECT_EQ(ReadFile(path), "new\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    EXPECT_EQ(NamesIn(scratch.path()), std::vector<std::string>{"last-proof.json"});

    PreparedReplacement failed(scratch / "missing/last-proof.json", 0644, "x\n");
    EXPECT_EQ(failed.Commit(EntrySync::kWait), FileReplacement::kNotCreated);
    EXPECT_EQ(errno, ENOENT);
}

// What a killed writer left goes once it is old; the file of a writer that
// runs now, and other names, stay.
TEST(PreparedReplacementTest, StaleTemporariesGoFreshOnesStay) {
    ScratchDirectory scratch;
    const std::string path = scratch / "last-proof.json";
    WriteFile(scratch / ".last-proof.json.Ab12Cd", "killed\n");
    WriteFile(scratch / ".last-proof.json.Xy34Zw", "running\n");
    WriteFile(scratch / ".last-proof.json.unconfirmed", "another name\n");
    const timespec two_hours_ago[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (scratch / ".last-proof.json.Ab12Cd").c_str(), two_hours_ago, 0),
              0);
    ASSERT_EQ(
        utimensat(AT_FDCWD, (scratch / ".last-proof.json.unconfirmed").c_str(), two_hours_ago, 0),
        0);
    EXPECT_EQ(platform::RemoveStaleTemporariesOf(path, std::chrono::hours(1)), 1);
    std::vector<std::string> names = NamesIn(scratch.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".last-proof.json.Xy34Zw",
                                               ".last-proof.json.unconfirmed"}));
}

}  // namespace
}  // namespace vek::test
