// File members, each test inside a scratch directory of its own that is also
// the current directory (tmpnam_s creates its files there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime_helpers.h"
#include "testkit/scratch_directory.h"

namespace {

using vek::test::FileExists;
using vek::test::ScratchDirectory;
using vek::test::WriteFile;

class RuntimeHelpersFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must be read before the directory changes, since TearDown returns to it. The tests'
        // relative names, such as "present.txt", then resolve inside the scratch directory.
        previous_directory_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_.path());
        WriteFile(scratch_ / "present.txt", "content");
    }
    // TearDown runs before the fixture's members are destroyed, so the process has left the
    // scratch directory by the time scratch_ goes away.
    void TearDown() override { std::filesystem::current_path(previous_directory_); }

    ScratchDirectory scratch_;
    std::filesystem::path previous_directory_;
};

// A marker that is only compared and must never be used as a stream. It differs from null, so "not
// stored" and "stored null" can be told apart.
FILE* const kUntouchedStream = reinterpret_cast<FILE*>(0x1);
// Neither a possible descriptor nor the -1 that a failed open stores.
constexpr int kUntouchedDescriptor = -77;

TEST_F(RuntimeHelpersFiles, FopenS) {
    struct FopenCase {
        const char* name;
        const char* path;
        const char* mode;
        int32_t result;
        bool opened;
    };
    // The rows cover three outcomes: an opened stream, a failed open that returns its errno value
    // and stores null, and a refused argument that returns EINVAL and leaves the out pointer
    // alone. Writing to a directory fails for root too, so that row does not depend on who runs
    // the test.
    const std::vector<FopenCase> cases = {
        {"existing file", "present.txt", "r", 0, true},
        {"missing file", "missing.txt", "r", ENOENT, false},
        {"directory for writing", ".", "w", EISDIR, false},
        {"null path", nullptr, "r", EINVAL, false},
        {"null mode", "present.txt", nullptr, EINVAL, false},
    };
    for (const FopenCase& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* stream = kUntouchedStream;
        EXPECT_EQ(fopen_s(&stream, c.path, c.mode), c.result);
        if (c.opened) {
            ASSERT_NE(stream, nullptr);
            char text[16] = {};
            // Reading one byte less than the array holds keeps its last zero as the terminator for
            // the comparison below.
            EXPECT_EQ(fread(text, 1, sizeof text - 1, stream), 7u);
            EXPECT_STREQ(text, "content");
            fclose(stream);
        } else if (c.result == EINVAL) {
            EXPECT_EQ(stream, kUntouchedStream);
        } else {
            EXPECT_EQ(stream, nullptr);
        }
    }
    EXPECT_EQ(fopen_s(nullptr, "present.txt", "r"), EINVAL);
}

TEST_F(RuntimeHelpersFiles, SopenS) {
    struct SopenCase {
        const char* name;
        const char* path;
        int flags;
        int32_t result;
        bool opened;
    };
    const std::vector<SopenCase> cases = {
        {"existing file", "present.txt", O_RDONLY, 0, true},
        {"missing file", "missing.txt", O_RDONLY, ENOENT, false},
        {"directory for writing", ".", O_WRONLY, EISDIR, false},
        {"null path", nullptr, O_RDONLY, EINVAL, false},
    };
    // The same three outcomes as for fopen_s, except that a failed open stores -1 where the stream
    // version stores null.
    for (const SopenCase& c : cases) {
        SCOPED_TRACE(c.name);
        int descriptor = kUntouchedDescriptor;
        EXPECT_EQ(_sopen_s(&descriptor, c.path, c.flags), c.result);
        if (c.opened) {
            ASSERT_GE(descriptor, 0);
            char text[16] = {};
            EXPECT_EQ(read(descriptor, text, sizeof text - 1), 7);
            close(descriptor);
        } else if (c.result == EINVAL) {
            EXPECT_EQ(descriptor, kUntouchedDescriptor);
        } else {
            EXPECT_EQ(descriptor, -1);
        }
    }
    EXPECT_EQ(_sopen_s(nullptr, "present.txt", O_RDONLY), EINVAL);
}

TEST_F(RuntimeHelpersFiles, SopenSCreationGivesAnOwnerOnlyFile) {
    int descriptor = kUntouchedDescriptor;
    // No permission mode is passed, so the mode checked below is the helper's own choice, less
    // what the umask removes. The mask 0077 picks the group and other bits; the owner's bits are
    // not checked.
    ASSERT_EQ(_sopen_s(&descriptor, "created.txt", O_WRONLY | O_CREAT | O_EXCL), 0);
    close(descriptor);
    struct stat status;
    ASSERT_EQ(stat("created.txt", &status), 0);
    EXPECT_EQ(status.st_mode & 0077, 0u);
}

TEST_F(RuntimeHelpersFiles, TmpnamS) {
    struct TmpnamCase {
        const char* name;
        uint32_t size;
        const char* prefix;  // what precedes the six characters mkstemp picks
    };
    // The size includes the terminator. Size 7 leaves room for just the six picked characters, and
    // size 10 gives nine: "ttt" and then those six.
    const std::vector<TmpnamCase> cases = {
        {"smallest size: a six-character name", 7, ""},
        {"larger size: the letter t first", 10, "ttt"},
    };
    for (const TmpnamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One cell more than the size passed, so that a terminator written one cell too far would
        // overwrite the '#'.
        std::vector<char> buffer(c.size + 1, '#');
        ASSERT_EQ(tmpnam_s(buffer.data(), c.size), 0);
        const std::string name(buffer.data());
        EXPECT_EQ(name.size(), c.size - 1);
        EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
        // mkstemp replaces the six X's of its template in place. Finding them still there would
        // mean the buffer holds the template and not the name of the created file.
        EXPECT_NE(name.substr(name.size() - 6), "XXXXXX") << name;
        EXPECT_EQ(buffer[c.size], '#');
        // The file stays behind, in the current directory.
        EXPECT_TRUE(FileExists(scratch_ / name)) << name;
    }
}

TEST_F(RuntimeHelpersFiles, TmpnamSNamesDiffer) {
    char first[12];
    char second[12];
    ASSERT_EQ(tmpnam_s(first, sizeof first), 0);
    // The first file still exists at this point, and mkstemp creates its file exclusively, so it
    // cannot hand out the same name again.
    ASSERT_EQ(tmpnam_s(second, sizeof second), 0);
    EXPECT_STRNE(first, second);
}

TEST_F(RuntimeHelpersFiles, TmpnamSRefusals) {
    char buffer[8] = "zzzzzzz";
    // Size 6 is one short of the smallest usable size, six characters and a terminator. Refused
    // calls leave the buffer as it was.
    EXPECT_EQ(tmpnam_s(buffer, 6), EINVAL);
    EXPECT_EQ(tmpnam_s(buffer, 0), EINVAL);
    EXPECT_EQ(tmpnam_s(nullptr, 8), EINVAL);
    EXPECT_STREQ(buffer, "zzzzzzz");
}

TEST_F(RuntimeHelpersFiles, TmpnamSFailsWhereNoFileCanBeMade) {
    // A current directory that no longer exists (root ignores permission bits).
    std::filesystem::create_directory("gone");
    std::filesystem::current_path("gone");
    // The path goes through scratch_ because a relative "gone" would now be looked up inside the
    // directory itself. The process keeps the removed directory as its current one, but no entry
    // can be created there.
    std::filesystem::remove(scratch_ / "gone");
    char buffer[10];
    // A failed creation gives -1, not an errno value, which sets it apart from the EINVAL of a
    // refused argument.
    EXPECT_EQ(tmpnam_s(buffer, sizeof buffer), -1);
}

}  // namespace
