// A replacement written ahead: kept, it is the file at the path with its
// mode; dropped or failed, the path keeps what it held and nothing is left
// beside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace
}  // namespace vek::test
