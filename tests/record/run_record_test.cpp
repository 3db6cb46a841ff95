// The run record: what a reader makes of any text, what the writer leaves on
// disk, the certificate facts beside the openssl command's, and the question
// the next run asks about a kept bundle.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "certificate/bundle_store.h"
#include "record/run_record.h"
#include "support/certificate_helpers.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using record::RecordState;

// Sixty-four lower-case hex digits, the shape the reader takes for a fingerprint; the same length
// in capitals is one of the malformed cases below.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A whole record as the writer makes it, with one field replaced (or, with a
// null replacement, removed) by the case.
std::string RecordText(const std::string& field = "", const std::string& replacement = "") {
    record::RunRecord run;
    run.mode = record::RunMode::kInstall;
    run.started = "2026-12-21T06:15:08Z";
    run.finished = "2026-12-21T06:15:10Z";
    run.duration_ms = 2000;
    run.outcome = record::RunOutcome::kFailed;
    run.exit_status = 255;
    run.failed_stage = record::FailedStage::kUpload;
    run.failure_class = record::FailureClass::kControllerRefused;
    run.reason = "refused at offset 50 with completion code 0xCC";
    run.bundle = record::BundleLeft::kPreviousRestored;
    run.ini_flag = record::IniFlag::kNotWritten;
    // The reason above repeats this code and the offset as plain text. The two numeric fields are
    // the ones held to a range: 256 is refused as a completion code and 4294967296 as an offset.
    run.completion_code = 0xCC;
    run.offset = 50;
    run.controller_may_hold = record::ControllerMayHold::kNew;
    run.certificate = record::CertificateFacts{kSha, "01", "2026-12-20T06:15:08Z",
                                               "2036-12-18T06:15:08Z", "CN=Vek-Client"};
    run.confirmed = record::ConfirmedCertificate{kSha, "2026-12-20T06:15:08Z"};
    run.bundle_file = record::BundleFile{kSha, 2613};
    // In order: the Landlock ABI, whether the system call filter was on, and whether confinement
    // was turned off, as the read-back test below spells out.
    run.confinement = record::RunConfinement{7, true, false};
    std::string text = record::SerializeRecord(run);
    if (field.empty()) return text;
    // The quotes, the colon and the single space follow the writer's layout, so the search for
    // "offset" finds the field and not the same word inside the reason. A change of that layout
    // breaks the search.
    const std::string key = "\"" + field + "\": ";
    // The first match is the one replaced. Where a name occurs in more than one object, the later
    // ones keep their values, so a case still changes a single place.
    const auto at = text.find(key);
    // A case naming a field that the writer does not write is reported here by that name.
    EXPECT_NE(at, std::string::npos) << field;
    const auto value = at + key.size();
    // An object ends with its first closing brace, which is kept in the range by the + 1, so it
    // must not hold another object. Any other value ends before a comma or, as the last field of
    // its object, before the line end; a text value with a comma in it would be cut short. For
    // "offset": 50, the range covers just the 50.
    const auto end =
        text[value] == '{' ? text.find('}', value) + 1 : text.find_first_of(",\n", value);
    text.replace(at + key.size(), end - at - key.size(), replacement);
    return text;
}

// A whole record without one of its fields.
std::string WithoutField(const std::string& field) {
    // The ordered variant keeps the fields in the order they were written, where the plain json
    // type would sort them by name. Apart from the missing field the result therefore has the
    // writer's order.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(RecordText());
    json.erase(field);
    return json.dump(2);
}

// A whole record as an earlier version wrote it, without "confinement".
std::string RecordTextWithoutConfinement() {
    std::string text = RecordText();
    // The pattern begins with the comma that ends the field before, and its two spaces match a
    // top-level field. Erasing from that comma through the object's own closing brace leaves valid
    // JSON even when "confinement" is the last field, since no comma is left dangling.
    const auto at = text.rfind(",\n  \"confinement\": ");
    const auto end = text.find('}', at) + 1;
    return text.erase(at, end - at);
}

// Most cases change one value of a record that is otherwise whole, so the expected state can be
// put down to that value alone. The others are complete texts of their own, which fail before
// single fields matter or because the fields are not there.
TEST(RecordReaderTest, EachKindOfBadTextHasItsState) {
    struct Case {
        const char* name;
        std::string text;
        RecordState state;
    };
    // The format is judged before the other fields are asked for: {"format": 7} is an unknown
    // format although everything else is absent, while {"format": 1} is malformed for the same
    // lack. Numbers are tried just past their range, such as 256 for a byte and 4294967296, which
    // is 2 to the 32nd, for the offset. The oversized text is a valid record followed by spaces,
    // so nothing but its length is wrong. The nested brackets come to 40000 bytes and must fit
    // within the cap to be called malformed rather than too large.
    const std::vector<Case> cases = {
        {"whole record", RecordText(), RecordState::kFound},
        {"empty", "", RecordState::kMalformed},
        {"truncated", RecordText().substr(0, 100), RecordState::kMalformed},
        {"not JSON", "format=1\n", RecordState::kMalformed},
        {"an array", "[1, 2]", RecordState::kMalformed},
        {"null", "null", RecordState::kMalformed},
        {"format as text", RecordText("format", "\"1\""), RecordState::kMalformed},
        {"format as fraction", RecordText("format", "1.5"), RecordState::kMalformed},
        {"future format", RecordText("format", "2"), RecordState::kUnknownFormat},
        {"format only, from the future", "{\"format\": 7}", RecordState::kUnknownFormat},
        {"format only", "{\"format\": 1}", RecordState::kMalformed},
        {"unknown mode", RecordText("mode", "\"-install\""), RecordState::kMalformed},
        {"unknown outcome", RecordText("outcome", "\"ok\""), RecordState::kMalformed},
        {"outcome null", RecordText("outcome", "null"), RecordState::kMalformed},
        {"unknown stage", RecordText("failed_stage", "\"probe\""), RecordState::kMalformed},
        {"stage a number", RecordText("failed_stage", "3"), RecordState::kMalformed},
        {"stage null", RecordText("failed_stage", "null"), RecordState::kFound},
        {"unknown class", RecordText("class", "\"retry-soon\""), RecordState::kMalformed},
        {"class in upper case", RecordText("class", "\"RETRY-LATER\""), RecordState::kMalformed},
        {"unknown bundle word", RecordText("bundle", "\"kept\""), RecordState::kMalformed},
        {"unknown INI flag word", RecordText("ini_flag", "\"TRUE\""), RecordState::kMalformed},
        {"time with offset", RecordText("finished", "\"2026-12-21T07:15:10+01:00\""),
         RecordState::kMalformed},
        {"no such day", RecordText("started", "\"2026-02-30T00:00:00Z\""), RecordState::kMalformed},
        {"exit status beyond a byte", RecordText("exit_status", "256"), RecordState::kMalformed},
        {"negative duration", RecordText("duration_ms", "-1"), RecordState::kMalformed},
        {"completion code beyond a byte", RecordText("completion_code", "256"),
         RecordState::kMalformed},
        {"offset beyond 32 bits", RecordText("offset", "4294967296"), RecordState::kMalformed},
        {"offset null", RecordText("offset", "null"), RecordState::kFound},
        {"controller may hold the probe", RecordText("controller_may_hold", "\"probe\""),
         RecordState::kFound},
        {"controller may hold an unknown word", RecordText("controller_may_hold", "\"old\""),
         RecordState::kMalformed},
        {"controller may hold, a number", RecordText("controller_may_hold", "1"),
         RecordState::kMalformed},
        {"reason a number", RecordText("reason", "5"), RecordState::kMalformed},
        {"certificate a text", RecordText("certificate", "\"PEM\""), RecordState::kMalformed},
        {"confirmed null", RecordText("confirmed", "null"), RecordState::kFound},
        {"confinement null", RecordText("confinement", "null"), RecordState::kFound},
        {"no confinement: an earlier version's", RecordTextWithoutConfinement(),
         RecordState::kFound},
        {"Landlock ABI as text", RecordText("landlock_abi", "\"7\""), RecordState::kMalformed},
        {"Landlock ABI null", RecordText("landlock_abi", "null"), RecordState::kFound},
        {"Landlock ABI 0", RecordText("landlock_abi", "0"), RecordState::kMalformed},
        {"filter a number", RecordText("system_call_filter", "1"), RecordState::kMalformed},
        {"confinement a word", RecordText("confinement", "\"on\""), RecordState::kMalformed},
        {"fingerprint in upper case", RecordText("sha256", "\"" + std::string(64, 'A') + "\""),
         RecordState::kMalformed},
        {"bundle file absent, as in records of earlier versions", WithoutField("bundle_file"),
         RecordState::kFound},
        {"bundle file a text", RecordText("bundle_file", "\"rceclient.p12\""),
         RecordState::kMalformed},
        {"bundle file size negative",
         RecordText("bundle_file", "{\"sha256\": \"" + std::string(kSha) + "\", \"size\": -1}"),
         RecordState::kMalformed},
        {"too large", RecordText() + std::string(record::kMostRecordBytes, ' '),
         RecordState::kTooLarge},
        {"deep nesting", std::string(20000, '[') + std::string(20000, ']'),
         RecordState::kMalformed},
    };
    for (const Case& c : cases) {
        const record::RecordRead read = record::ParseRecord(c.text);
        EXPECT_EQ(read.state, c.state) << c.name << ": " << read.reason;
        // The record is there exactly when the state is kFound, so a caller may test either one.
        // No half-read record comes back with an error state.
        EXPECT_EQ(read.record.has_value(), c.state == RecordState::kFound) << c.name;
        // Each refusal must explain itself, because the reason is the text a caller can show.
        if (c.state != RecordState::kFound) {
            EXPECT_FALSE(read.reason.empty()) << c.name;
        }
    }
}

// Each word of a table reads back as its own value, and no two share a word.
template <typename Enum>
void ExpectWordsReadBack(const char* table) {
    // Collects the words seen so far; insert() reports false in its second member when a word is
    // already there.
    std::set<std::string> words;
    for (const auto& [value, word] : record::Words<Enum>::kTable) {
        // Goes from value to word and back. If two values shared a word, the parser could give
        // only one of them back, and the other would fail here as well as in the check for
        // repeats.
        EXPECT_EQ(record::ParseWord<Enum>(record::WordOf(value)), value) << table << ": " << word;
        EXPECT_TRUE(words.insert(word).second) << table << ": " << word << " twice";
    }
    // An empty text must give no value at all, not the first entry of the table.
    EXPECT_FALSE(record::ParseWord<Enum>("")) << table;
}

// The tables are listed by hand, so an enum that gains a table of words has to be added here to be
// covered.
TEST(RunWordsTest, EveryWordReadsBackAsItsValue) {
    ExpectWordsReadBack<record::RunMode>("mode");
    ExpectWordsReadBack<record::RunOutcome>("outcome");
    ExpectWordsReadBack<record::FailedStage>("failed_stage");
    ExpectWordsReadBack<record::FailureClass>("class");
    ExpectWordsReadBack<record::BundleLeft>("bundle");
    ExpectWordsReadBack<record::IniFlag>("ini_flag");
    ExpectWordsReadBack<record::ControllerMayHold>("controller_may_hold");
    // BundleLeft has a second table, of phrases, looked up by the same values. Walking the table
    // of words makes a value that was given a word but no phrase fail here.
    for (const auto& [value, word] : record::Words<record::BundleLeft>::kTable) {
        EXPECT_STRNE(record::WordIn(record::kBundleLeftPhrases, value), "") << word;
    }
}

// The expected values are written out again as literals instead of being compared with a second
// record, so a fault shared by writer and reader in one field would still show.
TEST(RecordReaderTest, WrittenRecordReadsBackFieldForField) {
    const record::RecordRead read = record::ParseRecord(RecordText());
    ASSERT_TRUE(read.record);
    const record::RunRecord& run = *read.record;
    EXPECT_EQ(run.mode, record::RunMode::kInstall);
    EXPECT_EQ(run.finished, "2026-12-21T06:15:10Z");
    EXPECT_EQ(run.failure_class, record::FailureClass::kControllerRefused);
    EXPECT_EQ(run.completion_code, 0xCC);
    EXPECT_EQ(run.offset, 50u);
    EXPECT_EQ(run.controller_may_hold, record::ControllerMayHold::kNew);
    ASSERT_TRUE(run.certificate);
    EXPECT_EQ(run.certificate->subject, "CN=Vek-Client");
    ASSERT_TRUE(run.confirmed);
    EXPECT_EQ(run.confirmed->time, "2026-12-20T06:15:08Z");
    // RecordText() never sets this field. It must come back as absent and not as an empty text, or
    // a reader could not tell "no reason" from a reason.
    EXPECT_FALSE(run.ini_reason);
    ASSERT_TRUE(run.confinement);
    EXPECT_EQ(run.confinement->landlock_abi, 7);
    EXPECT_TRUE(run.confinement->system_call_filter);
    EXPECT_FALSE(run.confinement->turned_off);
}

// Both files hold the same valid record padded with spaces, which JSON allows after the value, so
// the size alone decides. The padding is the cap less the record's own length, which brings the
// first file to exactly kMostRecordBytes and the second to one byte more. The subtraction is
// unsigned and needs a record shorter than the cap.
TEST(RecordReaderTest, FileAtTheCapIsReadAndOneByteMoreIsNot) {
    ScratchDirectory scratch;
    const std::string text = RecordText();
    WriteFile(scratch / "at-cap.json",
              text + std::string(record::kMostRecordBytes - text.size(), ' '));
    WriteFile(scratch / "over-cap.json",
              text + std::string(record::kMostRecordBytes - text.size() + 1, ' '));
    EXPECT_EQ(record::ReadRecord(scratch / "at-cap.json").state, RecordState::kFound);
    EXPECT_EQ(record::ReadRecord(scratch / "over-cap.json").state, RecordState::kTooLarge);
    EXPECT_EQ(record::ReadRecord(scratch / "none.json").state, RecordState::kMissing);
    // Something exists at this path but it has no bytes to read, so the answer must differ from
    // the kMissing of a path with nothing there.
    MakeDirectories(scratch / "a-directory.json");
    EXPECT_EQ(record::ReadRecord(scratch / "a-directory.json").state, RecordState::kUnreadable);
}

TEST(Rfc3339Test, WrittenTimesReadBackAndOtherShapesDoNot) {
    // The first value is the epoch itself, 1970-01-01T00:00:00Z; the last falls in December 2036.
    for (const int64_t seconds : {int64_t{0}, int64_t{1798006508}, int64_t{2113367708}}) {
        EXPECT_EQ(record::ParseRfc3339Utc(record::Rfc3339Utc(seconds)), seconds);
    }
    // A round trip alone would pass if writer and parser were off by the same amount, so one time
    // is pinned to its text: 20810 whole days and 22508 seconds, which is 06:15:08.
    EXPECT_EQ(record::Rfc3339Utc(1798006508), "2026-12-23T06:15:08Z");
    // Each text breaks one rule: a space for the T, no Z, month 13, hour 24, a fraction of a
    // second. The last has the right length and differs only in a plus sign where a digit belongs,
    // which a lenient number parser would read as the year 26.
    for (const char* text :
         {"", "2026-12-21 06:15:08Z", "2026-12-21T06:15:08", "2026-13-01T00:00:00Z",
          "2026-12-21T24:00:00Z", "2026-12-21T06:15:08.5Z", "+026-12-21T06:15:08Z"}) {
        EXPECT_FALSE(record::ParseRfc3339Utc(text)) << text;
    }
}

// A bundle written by the tool's writer in a scratch directory.
class RecordWriterTest : public SharedKeyAndCertificateTest {
  protected:
    // With another password than the tool's, only a record can describe it.
    void WriteBundle(const std::string& path, const char* password = "qupa") {
        // A fatal assertion leaves only this helper. The test that called it goes on, though it is
        // already marked as failed.
        ASSERT_EQ(PKI_PKCS12Create(Certificate(), Key(), password, path.c_str()), 0);
    }
    // Sets no certificate, bundle file or confirmed certificate. Whatever a written record says
    // about them was found by RecordRunAt or put in by the test itself.
    static record::RunRecord SuccessfulRun() {
        record::RunRecord run;
        run.mode = record::RunMode::kDelete;
        run.started = run.finished = "2026-12-21T06:15:08Z";
        run.outcome = record::RunOutcome::kSuccess;
        run.bundle = record::BundleLeft::kNew;
        run.ini_flag = record::IniFlag::kSet;
        return run;
    }

    // The framework builds a new fixture object for each test, so no test sees the files of
    // another.
    ScratchDirectory scratch_;
};

TEST_F(RecordWriterTest, RecordDescribesTheBundleAsOpensslDoes) {
    WriteBundle(scratch_ / "rceclient.p12");
    // Under this umask a file created with 0644 would end up as 0600 and a directory created with
    // 0755 as 0700. The modes expected below therefore hold only if the writer sets them
    // regardless of the caller's umask. The umask belongs to the whole process, so it is put back
    // before the first assertion that could leave the test.
    const mode_t saved_umask = umask(077);
    // Neither "state" nor "state/dir" exists yet, so the writer has to create both levels, and the
    // checks below look at the mode of each.
    record::RecordRunAt(SuccessfulRun(), scratch_ / "rceclient.p12",
                        scratch_ / "state/dir/last-run.json", std::nullopt);
    umask(saved_umask);

    struct stat status {};
    ASSERT_EQ(stat((scratch_ / "state/dir/last-run.json").c_str(), &status), 0);
    // The mask drops the file type from st_mode but keeps the set-id and sticky bits, so one of
    // those set by mistake would fail too.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((scratch_ / "state/dir").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((scratch_ / "state").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    const std::string text = ReadFile(scratch_ / "state/dir/last-run.json");
    // The record is readable by everyone, as its mode 0644 shows, so neither key, certificate text
    // nor the bundle's password may appear in it.
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(text.find("qupa"), std::string::npos);
    const record::RecordRead read = record::ParseRecord(text);
    ASSERT_TRUE(read.record) << read.reason;
    ASSERT_TRUE(read.record->certificate);
    const record::CertificateFacts& facts = *read.record->certificate;

    const std::string pem = ToPem(Certificate());
    WriteFile(scratch_ / "certificate.pem", pem);
    std::string openssl;
    // The command reads the same certificate from a PEM file, which gives an independent answer to
    // compare with. The RFC2253 option makes it print the subject in the compact form the record
    // uses, such as CN=Vek-Client, without spaces around the equals sign.
    ASSERT_EQ(RunShell("openssl x509 -in '" + (scratch_ / "certificate.pem") +
                           "' -noout -fingerprint -sha256 -serial -nameopt RFC2253 -subject",
                       &openssl),
              0);
    std::string fingerprint;
    for (const char c : facts.sha256) {
        // Puts a colon after each pair of digits: once "AB" is there the length is 2, and after
        // "AB:12" it is 5, both leaving 2 when divided by 3. So "ab12cd" becomes "AB:12:CD", the
        // command's form. Adding the colon before a digit, not after a pair, leaves none at the
        // end.
        if (!fingerprint.empty() && fingerprint.size() % 3 == 2) fingerprint += ':';
        // toupper() is defined only for the values of an unsigned char and EOF, hence the inner
        // cast.
        fingerprint += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The line end in each search makes the whole value match and not just its beginning. The name
    // of the digest before "Fingerprint" is left out, since openssl releases differ in its case.
    EXPECT_NE(openssl.find("Fingerprint=" + fingerprint + "\n"), std::string::npos) << openssl;
    EXPECT_NE(openssl.find("serial=" + facts.serial + "\n"), std::string::npos) << openssl;
    EXPECT_NE(openssl.find("subject=" + facts.subject + "\n"), std::string::npos) << openssl;
    EXPECT_EQ(read.record->tool_version.empty(), false);
    // This run confirmed nothing and there was no earlier record to take a confirmation from.
    EXPECT_EQ(read.record->confirmed.has_value(), false);
}

TEST_F(RecordWriterTest, ConfirmedCertificateIsCarriedOverUntilARunConfirmsAnother) {
    const std::string record_path = scratch_ / "last-run.json";
    record::RunRecord first = SuccessfulRun();
    first.confirmed = record::ConfirmedCertificate{kSha, "2026-12-20T06:15:08Z"};
    record::RecordRunAt(first, scratch_ / "no-bundle.p12", record_path, std::nullopt);

    // This run sets no confirmed certificate, so the one read back below can only come from the
    // record it replaces.
    record::RunRecord failed = SuccessfulRun();
    failed.outcome = record::RunOutcome::kFailed;
    record::RecordRunAt(failed, scratch_ / "no-bundle.p12", record_path, std::nullopt);
    auto read = record::ReadRecord(record_path);
    ASSERT_TRUE(read.record && read.record->confirmed);
    EXPECT_EQ(read.record->confirmed->time, "2026-12-20T06:15:08Z");
    EXPECT_FALSE(read.record->certificate);  // no bundle at the path

    record::RunRecord next = SuccessfulRun();
    next.confirmed = record::ConfirmedCertificate{std::string(64, 'f'), "2026-12-22T06:15:08Z"};
    record::RecordRunAt(next, scratch_ / "no-bundle.p12", record_path, std::nullopt);
    read = record::ReadRecord(record_path);
    ASSERT_TRUE(read.record && read.record->confirmed);
    EXPECT_EQ(read.record->confirmed->sha256, std::string(64, 'f'));

    // A broken earlier record carries nothing over.
    WriteFile(record_path, "{\"format\": 1, \"confirmed\": ");
    // The text is cut off right after the "confirmed" key. The writer must neither guess at the
    // missing value nor give up: a whole new record replaces the broken one, without a
    // confirmation.
    record::RecordRunAt(failed, scratch_ / "no-bundle.p12", record_path, std::nullopt);
    read = record::ReadRecord(record_path);
    ASSERT_TRUE(read.record);
    EXPECT_FALSE(read.record->confirmed);
}

TEST_F(RecordWriterTest, RecordThatCannotBeWrittenChangesNothingElse) {
    WriteBundle(scratch_ / "rceclient.p12");
    const std::string bundle = ReadFile(scratch_ / "rceclient.p12");
    // A plain file named "state" makes it impossible to create the directory for the record.
    // RecordRunAt must still return normally, as the run it reports on is already over.
    WriteFile(scratch_ / "state", "a file where the directory belongs");
    record::RecordRunAt(SuccessfulRun(), scratch_ / "rceclient.p12",
                        scratch_ / "state/last-run.json", std::nullopt);
    EXPECT_EQ(ReadFile(scratch_ / "rceclient.p12"), bundle);
    EXPECT_EQ(ReadFile(scratch_ / "state"), "a file where the directory belongs");
    // Only the two files the test made may remain, so a temporary file left by the attempt would
    // show.
    EXPECT_EQ(scratch_.Entries(), (std::set<std::string>{"rceclient.p12", "state"}));
}

// Where the record's certificate comes from: the run's bundle in memory, the
// earlier record for the same file, or, for a file no record describes, the
// bundle itself. The bundles that open with another password than the tool's
// show which: they can be described only without opening them.
TEST_F(RecordWriterTest, CertificateFactsComeFromTheRunOrTheEarlierRecordForTheSameFile) {
    const std::string bundle = scratch_ / "rceclient.p12";
    const std::string record_path = scratch_ / "last-run.json";
    const std::string certificate_sha = record::CertificateSha256(Certificate());
    // Reads the record and returns the fingerprint of its certificate, or nothing if it has none.
    // When there is one, the record must also describe the file now at the path, by hash and
    // inode, so a certificate can never be accepted beside the details of an older file.
    const auto described = [&]() -> std::optional<std::string> {
        const record::RecordRead read = record::ReadRecord(record_path);
        EXPECT_TRUE(read.record) << read.reason;
        if (!read.record || !read.record->certificate) return std::nullopt;
        const std::optional<record::BundleFile> file = record::BundleFileAt(bundle);
        EXPECT_TRUE(file && read.record->bundle_file &&
                    read.record->bundle_file->sha256 == file->sha256 &&
                    read.record->bundle_file->inode == file->inode);
        return read.record->certificate->sha256;
    };

    WriteBundle(bundle, "another password");
    // Taken once, before any step changes the file. Later steps pass the same value on purpose, to
    // claim a bundle that is no longer the one at the path.
    const std::optional<record::BundleFile> run_file = record::BundleFileAt(bundle);
    ASSERT_TRUE(run_file);
    EXPECT_EQ(run_file->size, ReadFile(bundle).size());
    struct Step {
        const char* name;
        std::function<void()> change;                   // what happens to the bundle first
        std::optional<record::RunBundle> run_bundle;    // the run's bundle, if it wrote one
        std::optional<std::string> certificate_sha256;  // what the record then says
    };
    // The steps build on each other: each finds the file and the record that the one before it
    // left, so their order cannot change. The certificate is the same throughout, and only the
    // password tells the sources apart. The copy has the same bytes in a newly created file, so it
    // is still recognised and its present inode is recorded. Once the bundle is gone, the run's
    // claim to it is dropped. In the last step both the run's details and the earlier record
    // describe other bytes, and the file does not open, so no certificate may be named.
    const std::vector<Step> steps = {
        {"the run's bundle, from memory", [] {}, record::RunBundle{Certificate(), *run_file},
         certificate_sha},
        {"untouched since, from the earlier record", [] {}, std::nullopt, certificate_sha},
        {"put back as a copy of the same bytes, from the earlier record",
         [&] {
             const std::string bytes = ReadFile(bundle);
             unlink(bundle.c_str());
             WriteFile(bundle, bytes);
         },
         std::nullopt, certificate_sha},
        {"the run's bundle gone again: not the run's", [&] { unlink(bundle.c_str()); },
         record::RunBundle{Certificate(), *run_file}, std::nullopt},
        {"a file no record describes, read from the bundle", [&] { WriteBundle(bundle); },
         std::nullopt, certificate_sha},
        {"another file since the record, that does not open",
         [&] { WriteBundle(bundle, "a third password"); },
         record::RunBundle{Certificate(), *run_file}, std::nullopt},
    };
    for (const Step& step : steps) {
        step.change();
        record::RecordRunAt(SuccessfulRun(), bundle, record_path, step.run_bundle);
        EXPECT_EQ(described(), step.certificate_sha256) << step.name;
    }
}

// A write that fails midway (here the file size limit, in a child process)
// leaves the earlier record whole and no temporary file beside it.
TEST_F(RecordWriterTest, FailedWriteLeavesTheEarlierRecordWhole) {
    const std::string record_path = scratch_ / "last-run.json";
    record::RecordRunAt(SuccessfulRun(), scratch_ / "no-bundle.p12", record_path, std::nullopt);
    const std::string earlier = ReadFile(record_path);
    ASSERT_TRUE(record::ParseRecord(earlier).record);

    record::RunRecord failed = SuccessfulRun();
    failed.outcome = record::RunOutcome::kFailed;
    // The reason alone is eight times the 512 bytes allowed, so the write cannot finish whatever
    // the rest of the record takes.
    failed.reason = std::string(4096, 'r');  // far beyond the limit below
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of this signal would end the child, and the writer would have no
        // chance to clean up after itself.
        signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        // Sets the soft and the hard limit. An ordinary process cannot raise a hard limit again,
        // which is why this happens in a child and not in the test process.
        const rlimit limit{512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
        record::RecordRunAt(failed, scratch_ / "no-bundle.p12", record_path, std::nullopt);
        // Ends the child at once. Returning instead would run the rest of the test a second time
        // and then the destructors, that of scratch_ among them, on a directory the parent still
        // needs.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A normal exit with status 0 shows that the writer returned after the failure instead of
    // crashing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(record_path), earlier);
    EXPECT_EQ(scratch_.Entries(), std::set<std::string>{"last-run.json"});
}

TEST_F(RecordWriterTest, KeptBundleIsSettledByTheConfirmedCertificate) {
    WriteBundle(scratch_ / "rceclient.p12");
    const std::string record_path = scratch_ / "last-run.json";
    const std::string bundle_sha = record::CertificateSha256(Certificate());

    struct Case {
        const char* name;
        std::optional<std::string> confirmed;  // nullopt: no record at all
        bool with_confirmed_field;
        std::string bundle;
        // Three answers are possible: true and false settle the question, and no value means the
        // record has nothing to judge by.
        std::optional<bool> answer;
    };
    // Without a confirmed certificate there is no answer, even though the bundle can be read. With
    // one, a bundle that is missing or cannot be read counts as not confirmed, which is false and
    // not unknown. The last case points at the record itself, a file that is sure to exist and is
    // not PKCS#12.
    const std::vector<Case> cases = {
        {"no record", std::nullopt, false, "rceclient.p12", std::nullopt},
        {"nothing ever confirmed", std::string(), false, "rceclient.p12", std::nullopt},
        {"bundle is the confirmed one", bundle_sha, true, "rceclient.p12", true},
        {"bundle is another", std::string(64, 'e'), true, "rceclient.p12", false},
        {"no bundle", bundle_sha, true, "missing.p12", false},
        {"bundle not PKCS#12", bundle_sha, true, "last-run.json", false},
    };
    for (const Case& c : cases) {
        // Each case starts without a record, so one that writes none does not see the record of
        // the case before.
        unlink(record_path.c_str());
        if (c.confirmed) {
            // These records carry no bundle file, so the answer has to come from opening the
            // bundle, which was written with the password the tool knows.
            record::RunRecord run = SuccessfulRun();
            if (c.with_confirmed_field)
                run.confirmed = record::ConfirmedCertificate{*c.confirmed, run.finished};
            WriteFile(record_path, record::SerializeRecord(run));
        }
        EXPECT_EQ(record::BundleIsConfirmedAt(scratch_ / c.bundle, record_path), c.answer)
            << c.name;
    }

    // A bundle the record describes is judged by the record, without opening it.
    WriteBundle(scratch_ / "described.p12", "another password");
    record::RunRecord run = SuccessfulRun();
    run.confirmed = record::ConfirmedCertificate{bundle_sha, run.finished};
    run.certificate = record::FactsOf(Certificate());
    // Ties the certificate facts to the bytes now at the path. With this match the record can
    // answer for a bundle whose password the tool does not have.
    run.bundle_file = record::BundleFileAt(scratch_ / "described.p12");
    WriteFile(record_path, record::SerializeRecord(run));
    EXPECT_EQ(record::BundleIsConfirmedAt(scratch_ / "described.p12", record_path), true);
    // Only the confirmed fingerprint changes, while the bundle and its description stay. The
    // answer must turn to false and not to unknown, since the record still says which certificate
    // the bundle holds.
    run.confirmed->sha256 = std::string(64, 'e');
    WriteFile(record_path, record::SerializeRecord(run));
    EXPECT_EQ(record::BundleIsConfirmedAt(scratch_ / "described.p12", record_path), false);
}

}  // namespace
}  // namespace vek::test
