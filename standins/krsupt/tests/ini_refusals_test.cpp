// INI writes that are refused: a symbolic link at the path stays as it was,
// with its target; every refusal leaves a meaningful errno, one line in the
// system log (ident krsupt) and no temporary file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "krsupt.h"
#include "testing/log_receiver.h"
#include "testkit/scratch_directory.h"

namespace {

using standin_log::testing::LogReceiver;
using vek::test::ReadFile;
using vek::test::ScratchDirectory;
using vek::test::WriteFile;

// Directory iteration lists a symbolic link under its own name without following it, so a link, a
// stray temporary file or a newly made target each shows up as one name in the set.
std::set<std::string> Entries(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// The length 5 counts the terminating zero of "TRUE", as the other calls here do with 2 for "v"
// and size() + 1 for the long value.
int32_t SetFlag(const std::string& path, int32_t flag) {
    return HXWriteINIPathFileValue("Tavik TLS Capability", "TLSCapable", KRSUPT_VALUE_TEXT, "TRUE",
                                   5, path.c_str(), flag);
}

class IniRefusals : public ::testing::Test {
  protected:
    // Gives the path only; nothing exists there until a test makes a file or a link.
    std::string Ini() const { return scratch_ / "krvekdy32.ini"; }

    ScratchDirectory scratch_;
    LogReceiver log_;
};

TEST_F(IniRefusals, ASymbolicLinkAtThePathIsLeftAsItIs) {
    // The name is used twice: as an absolute link target through other_file, and as the bare
    // relative target "shadow", which resolves against the directory holding the link.
    const std::string other_file = scratch_ / "shadow";
    const std::string other_text = "root:x:0:0:root:/root:/bin/bash\n";
    WriteFile(other_file, other_text);
    vek::test::MakeDirectories(scratch_ / "directory");
    struct Case {
        const char* name;
        std::string target;
    };
    const Case cases[] = {
        {"link to another file", other_file},
        {"relative link", "shadow"},
        {"dangling link", scratch_ / "missing"},
        {"link to a directory", scratch_ / "directory"},
    };
    for (const Case& c : cases) {
        // Both flags are tried because permission to create matters for the dangling link: a write
        // that followed it could create "missing" in the scratch directory.
        for (int32_t flag : {0, KRSUPT_FLAG_CREATE_FILE}) {
            SCOPED_TRACE(std::string(c.name) + ", flag " + std::to_string(flag));
            ASSERT_EQ(::symlink(c.target.c_str(), Ini().c_str()), 0);
            // Taken after the link is made, so the link itself belongs to the expected set and its
            // disappearance would fail the comparison too.
            const auto before = Entries(scratch_.path());
            // Cleared first, so that a value left by an earlier call cannot pass for the refusal's
            // own.
            errno = 0;
            EXPECT_EQ(SetFlag(Ini(), flag), KRSUPT_E_SYMBOLIC_LINK);
            EXPECT_EQ(errno, ELOOP);
            // Reads the text stored in the link; if a rename had put a regular file in its place,
            // this call would throw.
            EXPECT_EQ(std::filesystem::read_symlink(Ini()).string(), c.target);
            EXPECT_EQ(ReadFile(other_file), other_text);
            EXPECT_FALSE(std::filesystem::exists(scratch_ / "missing"));
            EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "directory"));
            EXPECT_EQ(Entries(scratch_.path()), before);
            // Removes the link and not its target; without this the next symlink call would fail
            // with EEXIST.
            ASSERT_EQ(::unlink(Ini().c_str()), 0);
        }
    }
    const auto texts = log_.Texts("krsupt");
    // Four targets times two flags make eight refused writes, each leaving one line. The texts are
    // all equal because the message names the link's path and not its target.
    ASSERT_EQ(texts.size(), 8u);
    for (const std::string& text : texts)
        EXPECT_EQ(text, "INI write refused: " + Ini() + ": symbolic link");
}

TEST_F(IniRefusals, EachRefusalSaysWhyInErrnoAndTheLog) {
    vek::test::MakeDirectories(scratch_ / "a-directory");
    struct Case {
        const char* name;
        std::string path;
        const char* section;
        int32_t flag;
        int32_t status;
        int error;
        std::string reason;
    };
    // No row has a regular file at its path. The rows for the bad section and the unknown flag
    // therefore also show that those faults are reported ahead of the missing file. The name
    // "S\n[T]" matters because written out as it is, it would put a line break inside the header.
    const Case cases[] = {
        {"missing directory", scratch_ / "no-ini/krvekdy32.ini", "S", 1,
         KRSUPT_E_DIRECTORY_NOT_FOUND, ENOENT,
         "directory missing: ENOENT (No such file or directory)"},
        {"missing file, not to be created", Ini(), "S", 0, KRSUPT_E_FILE_NOT_FOUND, ENOENT,
         "no such file, and creating it was not asked for"},
        {"directory at the path", scratch_ / "a-directory", "S", 1, KRSUPT_E_NOT_REGULAR_FILE,
         EISDIR, "not a regular file"},
        {"section with a line break", Ini(), "S\n[T]", 1, KRSUPT_E_BAD_SECTION, EINVAL,
         "bad section name"},
        {"unknown flag", Ini(), "S", 7, KRSUPT_E_UNKNOWN_FLAG, EINVAL, "unknown flag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A receiver per row keeps the count at one line, whatever the earlier rows logged.
        LogReceiver log;
        errno = 0;
        EXPECT_EQ(HXWriteINIPathFileValue(c.section, "key", KRSUPT_VALUE_TEXT, "v", 2,
                                          c.path.c_str(), c.flag),
                  c.status);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].ident, "krsupt");
        // A syslog priority combines the facility and the severity in one number, so both are
        // checked here.
        EXPECT_EQ(lines[0].priority, LOG_DAEMON | LOG_ERR);
        EXPECT_EQ(lines[0].text, "INI write refused: " + c.path + ": " + c.reason);
    }
    // Only the directory made at the start remains: the rows that allowed creation left no file,
    // and "no-ini" was not created on the way.
    EXPECT_EQ(Entries(scratch_.path()), std::set<std::string>{"a-directory"});
}

// A disk that fills up half-way: the old file stays, no temporary file is
// left, and errno is the write's own.
TEST_F(IniRefusals, AFailedWriteKeepsTheWritesErrno) {
    const std::string before = "[General]\nName=host1\n";
    WriteFile(Ini(), before);
    // With 8192 bytes of value against a limit of 1024, the new content cannot fit, while the old
    // 21 bytes lie well within it.
    const std::string long_value(8192, 'v');
    int32_t status = KRSUPT_OK;
    int error = 0;
    {
        // The limit covers the write alone. Status and errno are copied out inside the block,
        // before the end of the scope or a later call can change errno, and are compared after it.
        vek::test::FileSizeLimit limit(1024);
        status =
            HXWriteINIPathFileValue("S", "key", KRSUPT_VALUE_TEXT, long_value.c_str(),
                                    static_cast<uint32_t>(long_value.size() + 1), Ini().c_str(), 0);
        error = errno;
    }
    EXPECT_EQ(status, KRSUPT_E_WRITE_FAILED);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(ReadFile(Ini()), before);
    EXPECT_EQ(Entries(scratch_.path()), std::set<std::string>{"krvekdy32.ini"});
    EXPECT_EQ(log_.Texts("krsupt"),
              std::vector<std::string>{"INI write refused: " + Ini() +
                                       ": write failed; the old file is unchanged: EFBIG (File "
                                       "too large)"});
}

// The first call creates the file and the second, without the create flag, finds it there. One
// section with one key afterwards shows that the second call replaced the value instead of adding
// another line.
TEST_F(IniRefusals, AWriteThatSucceedsLogsNothing) {
    ASSERT_EQ(SetFlag(Ini(), KRSUPT_FLAG_CREATE_FILE), KRSUPT_OK);
    ASSERT_EQ(SetFlag(Ini(), 0), KRSUPT_OK);
    EXPECT_EQ(ReadFile(Ini()), "[Tavik TLS Capability]\nTLSCapable=TRUE\n");
    EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
