/*
 * Runs HXWriteINIPathFileValue against real files in a scratch directory and compares the file's
 * bytes, and where it matters its mode, inode and neighbours, with what the call should leave. Two
 * tables cover the edits and the refused arguments; single tests cover modes, missing files, odd
 * paths, failed writes and missing permissions. The directory listing is checked along with the
 * content, so a temporary file left behind fails the test. Tests that change the umask or the
 * working directory put it back before they assert, while the file-size limit and the change of
 * user stay inside child processes.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "krsupt.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using krsupt_test::ModeOf;
using krsupt_test::ReadFile;
using krsupt_test::WriteFile;

// Also passed on its own, without a directory, by the test for relative paths.
constexpr const char* kIniName = "krvekdy32.ini";

// GoogleTest builds a new fixture object for each test, so no test sees the path or directory
// object of another; a test that needs an existing file writes it first.
class IniFileTest : public ::testing::Test {
  protected:
    // The normal call: text value with its terminating zero counted.
    int32_t Write(const char* section, const char* key, const char* value, int32_t flag = 0) {
        // The size counts the terminating zero: "TRUE" is passed as 5 bytes. Without the +1 the
        // library would find no zero within the size and refuse the value.
        return HXWriteINIPathFileValue(section, key, KRSUPT_VALUE_TEXT, value,
                                       static_cast<uint32_t>(std::strlen(value) + 1), ini_.c_str(),
                                       flag);
    }
    // What the scratch directory must list after a call, whether it succeeded or was refused: the
    // INI file and no temporary file beside it.
    std::set<std::string> OnlyTheIniFile() const { return {kIniName}; }

    // Must stay declared before ini_, whose initializer uses it; members are initialized in the
    // order of their declaration.
    krsupt_test::ScratchDirectory scratch_;
    std::string ini_ = scratch_ / kIniName;
};

// One edit: the whole file before, the arguments of the call, and the whole file after. The file
// texts are std::string, not char pointers, so that a row can hold zero bytes.
struct EditCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

// Each row fixes one rule of SetIniValue, down to the last byte. For "[S]\na=1\n\n; about
// T\n[T]\nb=2\n" the new key lands right after "a=1", because blank and comment lines do not move
// the insertion point; the blank line and the comment stay with the section below. In the CRLF and
// CR rows, added lines take the file's first line end, while a replaced line keeps its own. Rows
// with the s suffix are std::string literals, which do not stop at an inner zero byte.
const EditCase kEditCases[] = {
    {"replaces the value", "[Tavik TLS Capability]\nTLSCapable=FALSE\n", "Tavik TLS Capability",
     "TLSCapable", "TRUE", "[Tavik TLS Capability]\nTLSCapable=TRUE\n"},
    {"keeps the blanks before the value", "[S]\n  key = old  \n", "S", "key", "new",
     "[S]\n  key = new\n"},
    {"tabs are blanks too", "[S]\n\tkey\t=\told\n", "S", "key", "new", "[S]\n\tkey\t=\tnew\n"},
    {"keeps every other line",
     "; agent settings\n\n[General]\nName=host1\n# "
     "note\n[S]\na=1\nkey=old\nb=2\n\n[Other]\nkey=other\n",
     "S", "key", "new",
     "; agent settings\n\n[General]\nName=host1\n# "
     "note\n[S]\na=1\nkey=new\nb=2\n\n[Other]\nkey=other\n"},
    {"names match regardless of case; the file's spelling stays",
     "[tavik tls capability]\ntlscapable=FALSE\n", "Tavik TLS Capability", "TLSCapable", "TRUE",
     "[tavik tls capability]\ntlscapable=TRUE\n"},
    {"header with blanks and trailing text", "[ S ] ; main\nkey=old\n", "S", "key", "new",
     "[ S ] ; main\nkey=new\n"},
    {"the whole rest of the line is the value", "[S]\nkey=a=b ; c\n", "S", "key", "new",
     "[S]\nkey=new\n"},
    {"a longer key with the same start is another key", "[S]\nkeyx=1\n", "S", "key", "new",
     "[S]\nkeyx=1\nkey=new\n"},
    {"every occurrence in the section", "[S]\nkey=1\nx=2\nkey=3\n", "S", "key", "new",
     "[S]\nkey=new\nx=2\nkey=new\n"},
    {"key in a repeated section", "[S]\na=1\n[T]\nb=2\n[S]\nkey=old\n", "S", "key", "new",
     "[S]\na=1\n[T]\nb=2\n[S]\nkey=new\n"},
    {"same key in another section stays", "[T]\nkey=t\n[S]\nkey=old\n", "S", "key", "new",
     "[T]\nkey=t\n[S]\nkey=new\n"},
    {"adds the key after the section's last key", "[S]\na=1\n\n; about T\n[T]\nb=2\n", "S", "key",
     "new", "[S]\na=1\nkey=new\n\n; about T\n[T]\nb=2\n"},
    {"adds the key to an empty section", "[S]\n[T]\n", "S", "key", "new", "[S]\nkey=new\n[T]\n"},
    {"adds the key to the first of repeated sections", "[S]\na=1\n[S]\nb=2\n", "S", "key", "new",
     "[S]\na=1\nkey=new\n[S]\nb=2\n"},
    {"adds the key after a last line without line end", "[S]\na=1", "S", "key", "new",
     "[S]\na=1\nkey=new\n"},
    {"adds the key after a header without line end", "[S]", "S", "key", "new", "[S]\nkey=new\n"},
    {"a commented-out key is not the key", "[S]\n;key=old\n", "S", "key", "new",
     "[S]\nkey=new\n;key=old\n"},
    {"a key before any section is not in the section", "key=old\n[S]\n", "S", "key", "new",
     "key=old\n[S]\nkey=new\n"},
    {"lines of other shapes stay", "[S]\nflag\n=orphan\n[broken\n", "S", "key", "new",
     "[S]\nflag\n=orphan\n[broken\nkey=new\n"},
    {"adds the section at the end after a blank line", "[T]\nb=2\n", "S", "key", "new",
     "[T]\nb=2\n\n[S]\nkey=new\n"},
    {"adds the section after a last line without line end", "[T]\nb=2", "S", "key", "new",
     "[T]\nb=2\n\n[S]\nkey=new\n"},
    {"no second blank line before an added section", "[T]\nb=2\n\n", "S", "key", "new",
     "[T]\nb=2\n\n[S]\nkey=new\n"},
    {"adds the section to an empty file", "", "S", "key", "new", "[S]\nkey=new\n"},
    {"adds the section after comments", "; c\n", "S", "key", "new", "; c\n\n[S]\nkey=new\n"},
    {"CRLF: replaces", "[S]\r\nkey=old\r\nb=2\r\n", "S", "key", "new", "[S]\r\nkey=new\r\nb=2\r\n"},
    {"CRLF: adds a key", "[S]\r\na=1\r\n[T]\r\n", "S", "key", "new",
     "[S]\r\na=1\r\nkey=new\r\n[T]\r\n"},
    {"CRLF: adds a section", "[T]\r\nb=2\r\n", "S", "key", "new",
     "[T]\r\nb=2\r\n\r\n[S]\r\nkey=new\r\n"},
    {"a replaced line keeps its own line end", "[S]\nkey=old\r\nb=2\n", "S", "key", "new",
     "[S]\nkey=new\r\nb=2\n"},
    {"CR: replaces", "[S]\rkey=old\rb=2\r", "S", "key", "new", "[S]\rkey=new\rb=2\r"},
    {"CR: adds a key", "[S]\ra=1\r[T]\r", "S", "key", "new", "[S]\ra=1\rkey=new\r[T]\r"},
    {"CR: adds a key after the file's last line", "[Tavik TLS Capability]\rOther=1\r",
     "Tavik TLS Capability", "TLSCapable", "TRUE",
     "[Tavik TLS Capability]\rOther=1\rTLSCapable=TRUE\r"},
    {"CR: adds a key after a last line without line end", "[S]\ra=1", "S", "key", "new",
     "[S]\ra=1\rkey=new\r"},
    {"CR: adds a section", "[T]\rb=2\r", "S", "key", "new", "[T]\rb=2\r\r[S]\rkey=new\r"},
    {"CR: a header alone", "[S]\r", "S", "key", "new", "[S]\rkey=new\r"},
    {"LF: a CR inside a line ends no line", "[S]\na=1\rb\n", "S", "key", "new",
     "[S]\na=1\rb\nkey=new\n"},
    {"LF: a CR closing the unterminated last line", "[S]\na=1\r", "S", "key", "new",
     "[S]\na=1\r\nkey=new\n"},
    {"keeps a byte order mark", "\xEF\xBB\xBF[S]\nkey=old\n", "S", "key", "new",
     "\xEF\xBB\xBF[S]\nkey=new\n"},
    {"keeps other bytes, zero bytes too", "[S]\na=\0\xff\nkey=old\n"s, "S", "key", "new",
     "[S]\na=\0\xff\nkey=new\n"s},
    {"empty value", "[S]\nkey=old\n", "S", "key", "", "[S]\nkey=\n"},
    {"value with inner blanks", "[S]\nkey=old\n", "S", "key", "a b", "[S]\nkey=a b\n"},
};

TEST_F(IniFileTest, EditTable) {
    // The rows share one path, and each starts by overwriting the file. A wrong status ends the
    // table at that row, since ASSERT_EQ leaves the test; wrong content is recorded and the next
    // row still runs.
    for (const EditCase& row : kEditCases) {
        SCOPED_TRACE(row.name);
        WriteFile(ini_, row.before);
        ASSERT_EQ(Write(row.section, row.key, row.value), KRSUPT_OK);
        EXPECT_EQ(ReadFile(ini_), row.after);
        // Written once, the value is there: a second write changes nothing.
        ASSERT_EQ(Write(row.section, row.key, row.value), KRSUPT_OK);
        // Fails if the second write did not recognize what the first one added and appended the
        // key, the section or a blank line again.
        EXPECT_EQ(ReadFile(ini_), row.after);
        // Both writes are covered by this one look at the directory.
        EXPECT_EQ(scratch_.Entries(), OnlyTheIniFile());
    }
}

// Follows one file through four writes. The first gives "[S]\na=1\n", the second adds a blank line
// and "[T]\nb=2\n". The third puts c after a=1 and before that blank line, as S is no longer the
// last section. The fourth changes a where it stands.
TEST_F(IniFileTest, KeysAreAddedInTurnAndReplacedInPlace) {
    // Only this call needs the create flag; the later ones find the file and use the default flag
    // of 0.
    ASSERT_EQ(Write("S", "a", "1", KRSUPT_FLAG_CREATE_FILE), KRSUPT_OK);
    ASSERT_EQ(Write("T", "b", "2"), KRSUPT_OK);
    ASSERT_EQ(Write("S", "c", "3"), KRSUPT_OK);
    ASSERT_EQ(Write("S", "a", "4"), KRSUPT_OK);
    EXPECT_EQ(ReadFile(ini_), "[S]\na=4\nc=3\n\n[T]\nb=2\n");
}

// One refused call and the status it must return. The type and the flag are plain integers so that
// rows can hold values the library does not know.
struct RefusalCase {
    const char* name;
    const char* section;
    const char* key;
    int32_t value_type;
    // Needed beside the value, since a std::string cannot stand for a null pointer.
    bool null_value;
    std::string value;  // exactly the bytes handed over; value_size is their count
    int32_t flag;
    int32_t status;
};

// The s suffix matters here: "new\0"s is 4 bytes with its zero included, while the plain "TRUE"
// and "TR" near the end become strings of 4 and 2 bytes with no zero in the count, which is the
// fault those rows test. The null value row also has size zero, so it shows that the null check
// comes before the size check.
const RefusalCase kRefusalCases[] = {
    {"null section", nullptr, "key", 1, false, "new\0"s, 0, KRSUPT_E_INVALID_ARGUMENT},
    {"null key", "S", nullptr, 1, false, "new\0"s, 0, KRSUPT_E_INVALID_ARGUMENT},
    {"null value", "S", "key", 1, true, "", 0, KRSUPT_E_INVALID_ARGUMENT},
    {"value type 0", "S", "key", 0, false, "new\0"s, 0, KRSUPT_E_UNKNOWN_VALUE_TYPE},
    {"value type 2", "S", "key", 2, false, "new\0"s, 0, KRSUPT_E_UNKNOWN_VALUE_TYPE},
    {"value type -1", "S", "key", -1, false, "new\0"s, 0, KRSUPT_E_UNKNOWN_VALUE_TYPE},
    {"flag 2", "S", "key", 1, false, "new\0"s, 2, KRSUPT_E_UNKNOWN_FLAG},
    {"flag -1", "S", "key", 1, false, "new\0"s, -1, KRSUPT_E_UNKNOWN_FLAG},
    {"empty section", "", "key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_SECTION},
    {"line feed in section", "S\n[X", "key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_SECTION},
    {"carriage return in section", "S\rX", "key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_SECTION},
    {"']' in section", "S]X", "key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_SECTION},
    {"section starting with a blank", " S", "key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_SECTION},
    {"section ending with a tab", "S\t", "key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_SECTION},
    {"empty key", "S", "", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"line feed in key", "S", "k\nx", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"carriage return in key", "S", "k\rx", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"'=' in key", "S", "k=x", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"key that reads as a section", "S", "[key]", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"key that reads as a ';' comment", "S", ";key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"key that reads as a '#' comment", "S", "#key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"key starting with a blank", "S", " key", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"key ending with a blank", "S", "key ", 1, false, "new\0"s, 0, KRSUPT_E_BAD_KEY},
    {"line feed in value", "S", "key", 1, false, "a\n[X]\0"s, 0, KRSUPT_E_BAD_VALUE},
    {"carriage return in value", "S", "key", 1, false, "a\rb\0"s, 0, KRSUPT_E_BAD_VALUE},
    {"value size zero", "S", "key", 1, false, "", 0, KRSUPT_E_BAD_VALUE},
    {"value size without the zero", "S", "key", 1, false, "TRUE", 0, KRSUPT_E_BAD_VALUE},
    {"value size shorter than the text", "S", "key", 1, false, "TR", 0, KRSUPT_E_BAD_VALUE},
};

TEST_F(IniFileTest, RefusalsLeaveTheFileAsItWas) {
    const std::string before = "; keep\n[S]\nkey=old\n";
    // The mode differs from the 0644 that a newly created file gets, so a file created afresh
    // instead of left alone would show in the mode check.
    WriteFile(ini_, before, 0640);
    for (const RefusalCase& row : kRefusalCases) {
        SCOPED_TRACE(row.name);
        // A heap copy of exactly value_size bytes: reading past it is caught
        // by AddressSanitizer builds.
        std::unique_ptr<char[]> value(new char[row.value.size() + 1]);
        std::memcpy(value.get(), row.value.data(), row.value.size());
        // Rows with null_value pass a null pointer; the others pass the copied bytes.
        const void* handed = row.null_value ? nullptr : value.get();
        EXPECT_EQ(HXWriteINIPathFileValue(row.section, row.key, row.value_type, handed,
                                          static_cast<uint32_t>(row.value.size()), ini_.c_str(),
                                          row.flag),
                  row.status);
        // Checked after every row, so the row that changed the file is the one named in the
        // failure.
        EXPECT_EQ(ReadFile(ini_), before);
        EXPECT_EQ(ModeOf(ini_), 0640u);
        EXPECT_EQ(scratch_.Entries(), OnlyTheIniFile());
    }
}

TEST_F(IniFileTest, RefusesNullOrEmptyPath) {
    // Flag 1 asks for creation and the other arguments are valid, size 4 being "new" and its zero,
    // so the path is the only reason left to refuse.
    EXPECT_EQ(HXWriteINIPathFileValue("S", "key", KRSUPT_VALUE_TEXT, "new", 4, nullptr, 1),
              KRSUPT_E_INVALID_ARGUMENT);
    EXPECT_EQ(HXWriteINIPathFileValue("S", "key", KRSUPT_VALUE_TEXT, "new", 4, "", 1),
              KRSUPT_E_INVALID_ARGUMENT);
}

// A caller may hand over a buffer larger than its text. What follows the first zero must neither
// be written nor be judged.
TEST_F(IniFileTest, BytesAfterTheValuesZeroAreNotLookedAt) {
    WriteFile(ini_, "[S]\nkey=old\n");
    // 13 bytes in all, with the first zero at offset 4. The line feed behind it would make the
    // value bad if the line break check looked at the whole buffer instead of the 4 bytes strnlen
    // finds.
    const std::string value = "TRUE\0junk\n[X]"s;
    ASSERT_EQ(HXWriteINIPathFileValue("S", "key", KRSUPT_VALUE_TEXT, value.data(),
                                      static_cast<uint32_t>(value.size()), ini_.c_str(), 0),
              KRSUPT_OK);
    EXPECT_EQ(ReadFile(ini_), "[S]\nkey=TRUE\n");
}

TEST_F(IniFileTest, KeepsTheModeOfTheOldFile) {
    // Each mode lets the owner read and write, because a read-only file is refused. The group and
    // other write bits in 0660 and 0666 are ones that a usual umask of 022 takes away, so they
    // survive only if the mode is set explicitly on the replacement.
    for (const mode_t mode : {0600u, 0640u, 0644u, 0660u, 0666u, 0755u}) {
        SCOPED_TRACE(mode);
        WriteFile(ini_, "[S]\nkey=old\n", mode);
        ASSERT_EQ(Write("S", "key", "new"), KRSUPT_OK);
        EXPECT_EQ(ReadFile(ini_), "[S]\nkey=new\n");
        EXPECT_EQ(ModeOf(ini_), mode);
    }
}

TEST_F(IniFileTest, MissingFile) {
    // Without the create flag the call must fail and also leave nothing behind, which the empty
    // listing confirms.
    EXPECT_EQ(Write("Tavik TLS Capability", "TLSCapable", "TRUE", 0), KRSUPT_E_FILE_NOT_FOUND);
    EXPECT_TRUE(scratch_.Entries().empty());

    // Created with 0644 whatever the umask.
    const mode_t saved_umask = ::umask(077);
    // Held in a variable so that the umask is restored before an assertion can leave the test; the
    // umask belongs to the whole process and would affect later tests.
    const int32_t status =
        Write("Tavik TLS Capability", "TLSCapable", "TRUE", KRSUPT_FLAG_CREATE_FILE);
    ::umask(saved_umask);
    ASSERT_EQ(status, KRSUPT_OK);
    // An empty text gets no blank line before its first section.
    EXPECT_EQ(ReadFile(ini_), "[Tavik TLS Capability]\nTLSCapable=TRUE\n");
    // Under the umask of 077 a plain creation with 0644 would end as 0600.
    EXPECT_EQ(ModeOf(ini_), 0644u);
    EXPECT_EQ(scratch_.Entries(), OnlyTheIniFile());
}

// One path, relative to the scratch directory, at which the file cannot be written, and the status
// expected for it.
struct PlaceCase {
    const char* name;
    const char* relative_path;
    int32_t flag;
    int32_t status;
};

// The scratch directory holds a file "plain" and a directory "dir" for these.
const PlaceCase kPlaceCases[] = {
    {"missing directory, flag 1", "missing/krvekdy32.ini", 1, KRSUPT_E_DIRECTORY_NOT_FOUND},
    {"missing directory, flag 0", "missing/krvekdy32.ini", 0, KRSUPT_E_FILE_NOT_FOUND},
    {"a file where the directory should be", "plain/krvekdy32.ini", 1,
     KRSUPT_E_DIRECTORY_NOT_FOUND},
    {"path names a directory", "dir", 1, KRSUPT_E_NOT_REGULAR_FILE},
    {"path names a FIFO", "fifo", 1, KRSUPT_E_NOT_REGULAR_FILE},
};

TEST_F(IniFileTest, PathsThatCannotHoldTheFile) {
    WriteFile(scratch_ / "plain", "plain\n");
    ASSERT_EQ(::mkdir((scratch_ / "dir").c_str(), 0755), 0);
    // Opening a FIFO for reading normally waits for a writer, so a call that opened it that way
    // before checking its type would hang here.
    ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0644), 0);
    // Taken after the setup, so the comparison in the loop shows only what the calls themselves
    // add or remove.
    const std::set<std::string> entries = scratch_.Entries();
    for (const PlaceCase& row : kPlaceCases) {
        SCOPED_TRACE(row.name);
        const std::string path = scratch_ / row.relative_path;
        // The missing directory gives two statuses. With flag 0 the call stops once the file is
        // known not to exist; with flag 1 it goes on to the write, which is where the lack of a
        // directory is reported.
        EXPECT_EQ(HXWriteINIPathFileValue("S", "key", KRSUPT_VALUE_TEXT, "new", 4, path.c_str(),
                                          row.flag),
                  row.status);
        EXPECT_EQ(scratch_.Entries(), entries);
        // The row that names "dir" itself must not leave a temporary file inside it.
        EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "dir"));
    }
    // One row uses this file as if it were a directory; its content must survive that.
    EXPECT_EQ(ReadFile(scratch_ / "plain"), "plain\n");
}

TEST_F(IniFileTest, RelativePathInTheWorkingDirectory) {
    // The working directory belongs to the whole process, so it is saved here and restored below
    // before the results are asserted.
    const std::string saved = std::filesystem::current_path();
    ASSERT_EQ(::chdir(scratch_.path().c_str()), 0);
    // The path has no slash and so no directory part; creating the file has to work in the current
    // directory. Size 2 is the digit and its zero.
    const int32_t created =
        HXWriteINIPathFileValue("S", "key", KRSUPT_VALUE_TEXT, "1", 2, kIniName, 1);
    // The same bare name with flag 0, which succeeds only if the first call put the file where
    // this one looks.
    const int32_t replaced =
        HXWriteINIPathFileValue("S", "key", KRSUPT_VALUE_TEXT, "2", 2, kIniName, 0);
    ASSERT_EQ(::chdir(saved.c_str()), 0);
    EXPECT_EQ(created, KRSUPT_OK);
    EXPECT_EQ(replaced, KRSUPT_OK);
    EXPECT_EQ(ReadFile(ini_), "[S]\nkey=2\n");
    EXPECT_EQ(scratch_.Entries(), OnlyTheIniFile());
}

// Covers the early return in WriteIniValue, taken when the edited text equals the old text.
TEST_F(IniFileTest, UnchangedValueIsNotRewritten) {
    WriteFile(ini_, "[S]\nkey=same\n");
    struct stat before;
    ASSERT_EQ(::stat(ini_.c_str(), &before), 0);
    ASSERT_EQ(Write("S", "key", "same"), KRSUPT_OK);
    struct stat after;
    ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
    // A new file moved over the old one would have another inode number. Comparing inodes does not
    // depend on how finely the file system keeps its times.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// A write that fails half-way (here: the file-size limit of a child process)
// leaves the old file whole and no temporary file.
TEST_F(IniFileTest, FailedWriteKeepsTheOldFile) {
    const std::string before = "[S]\nkey=old\n";
    WriteFile(ini_, before);
    // Four times the limit set below, so the new text cannot fit whatever surrounds the value.
    const std::string long_value(4096, 'v');
    // The limit and the ignored signal hold for a whole process, so they are set in a child and
    // the test process keeps its own.
    const int status = krsupt_test::RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // By default SIGXFSZ ends a process that writes past this limit. With the signal ignored,
        // write fails with EFBIG instead, and the library gets to handle the error.
        const struct rlimit file_size = {1024, 1024};
        // Without the limit the write would succeed, so the child stops before trying it.
        if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) return 100;
        return static_cast<int>(Write("S", "key", long_value.c_str()));
    });
    EXPECT_EQ(status, KRSUPT_E_WRITE_FAILED);
    // Read in the parent, after the child has finished.
    EXPECT_EQ(ReadFile(ini_), before);
    EXPECT_EQ(scratch_.Entries(), OnlyTheIniFile());
}

// Root may write anything, so as root the checks run in a child that has
// dropped to an unprivileged user owning the scratch directory.
TEST_F(IniFileTest, ReadOnlyFileOrDirectoryIsRefused) {
    const std::string before = "[S]\nkey=old\n";
    WriteFile(ini_, before, 0444);
    constexpr uid_t kNobody = 65534;
    // Decides how the checks run: root passes permission checks, so no refusal could be seen under
    // it.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        // The checks change modes, which only the owner or root may do, so the user the child
        // turns into must own both the directory and the file.
        ASSERT_EQ(::chown(scratch_.path().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(ini_.c_str(), kNobody, kNobody), 0);
    }
    // Reports the failed step as a number instead of using assertions, because a failure recorded
    // in a forked child would never reach the parent's results.
    const auto checks = [&]() -> int {
        // First case: a read-only file in a writable directory. Renaming over a file needs write
        // permission on the directory alone, so the refusal has to come from a check of the file
        // itself.
        if (Write("S", "key", "new") != KRSUPT_E_ACCESS_DENIED || ReadFile(ini_) != before)
            return 1;
        // Second case, the reverse: the file becomes writable, but the directory no longer accepts
        // new entries.
        if (::chmod(ini_.c_str(), 0644) != 0 || ::chmod(scratch_.path().c_str(), 0555) != 0)
            return 2;
        // The status is kept until the directory is writable again, so no return below leaves it
        // in a state where its entries cannot be removed.
        const int32_t status = Write("S", "key", "new");
        ::chmod(scratch_.path().c_str(), 0755);
        if (status != KRSUPT_E_ACCESS_DENIED || ReadFile(ini_) != before) return 3;
        return scratch_.Entries() == OnlyTheIniFile() ? 0 : 4;
    };
    // An ordinary user is already bound by the modes and owns the files, so no child is needed.
    if (!as_root) {
        EXPECT_EQ(checks(), 0);
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. The child
        // leaves through _exit on each path, so it never returns into the test runner or destroys
        // the scratch directory the parent still uses.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
        // A build tree below a private directory is out of that user's reach.
        if (::access(scratch_.path().c_str(), W_OK | X_OK) != 0) ::_exit(11);
        ::_exit(checks());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    // Code 11 speaks of where the tests are built, not of the library, so the test is skipped, not
    // failed.
    if (WEXITSTATUS(status) == 11)
        GTEST_SKIP() << "the scratch directory is not reachable by an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read-only file, 2: chmod, 3: read-only directory, "
                                         "4: stray files, 10: could not drop privileges";
}

}  // namespace
