// The kept proof's reader and writer: every text ends in a defined state, a
// written proof reads back the same, and a file that is not a regular one is
// never waited on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "record/proof_record.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

using record::ProofState;

// Tests the proof text from both sides: ParseProof on texts built here, then WriteProof and
// ReadProof on files in a scratch directory. The parser's rows start from shared pieces, a valid
// fingerprint, a sound set of fields and the wrapper that adds the format, so that a row can spoil
// one thing at a time. A read answers with a state, and carries a proof when that state is kFound
// or a reason when it is not.
const std::string kSha(64, 'c');

// Adds format 1, so the rows that test the format itself spell out their whole text instead.
std::string Text(const std::string& fields) {
    return "{\"format\": 1, " + fields + "}";
}

// Has to stay below kSha: constants built at startup are initialized in the order they are
// defined, and this one copies kSha's text.
const std::string kSound =
    "\"time\": \"2026-12-23T06:15:08Z\", \"endpoint\": \"10.0.0.5:443\", "
    "\"bundle_sha256\": \"" +
    kSha +
    "\", "
    "\"server_certificate_sha256\": null, \"outcome\": \"refused\", "
    "\"accepted\": false, \"alert\": \"bad certificate\", \"reason\": \"x\"";

TEST(ProofRecordTest, EachTextHasItsState) {
    struct Case {
        const char* name;
        std::string text;
        ProofState state;
    };
    std::string no_time = kSound;
    // The time is the first field, so the first "2026" found is its year, and it becomes
    // "2026x-12-23T06:15:08Z".
    no_time.replace(no_time.find("2026"), 4, "2026x");
    // The future format row has no other fields and still gives kUnknownFormat, so the format is
    // judged before the rest is required. The too large row is sound JSON followed by spaces,
    // which JSON allows, so only its length can be the ground for refusal.
    const std::vector<Case> cases = {
        {"sound", Text(kSound), ProofState::kFound},
        {"empty", "", ProofState::kMalformed},
        {"not JSON", "accepted\n", ProofState::kMalformed},
        {"an array", "[1]", ProofState::kMalformed},
        {"no format", "{\"time\": 1}", ProofState::kMalformed},
        {"future format", "{\"format\": 2}", ProofState::kUnknownFormat},
        {"format as text", "{\"format\": \"1\"}", ProofState::kMalformed},
        {"bad time", Text(no_time), ProofState::kMalformed},
        {"short fingerprint",
         Text("\"time\": \"2026-12-23T06:15:08Z\", \"endpoint\": \"\", \"bundle_sha256\": \"ab\", "
              "\"outcome\": \"accepted\", \"accepted\": true"),
         ProofState::kMalformed},
        {"uppercase fingerprint",
         Text("\"time\": \"2026-12-23T06:15:08Z\", \"endpoint\": \"\", \"bundle_sha256\": \"" +
              std::string(64, 'C') + "\", \"outcome\": \"accepted\", \"accepted\": true"),
         ProofState::kMalformed},
        {"unknown outcome",
         Text("\"time\": \"2026-12-23T06:15:08Z\", \"endpoint\": \"\", \"bundle_sha256\": \"" +
              kSha + "\", \"outcome\": \"maybe\", \"accepted\": true"),
         ProofState::kMalformed},
        {"accepted contradicts the outcome",
         Text("\"time\": \"2026-12-23T06:15:08Z\", \"endpoint\": \"\", \"bundle_sha256\": \"" +
              kSha + "\", \"outcome\": \"refused\", \"accepted\": true"),
         ProofState::kMalformed},
        {"reason of the wrong type",
         Text("\"time\": \"2026-12-23T06:15:08Z\", \"endpoint\": \"\", \"bundle_sha256\": \"" +
              kSha + "\", \"outcome\": \"not verified\", \"accepted\": false, \"reason\": 3"),
         ProofState::kMalformed},
        {"too large", Text(kSound) + std::string(record::kMostProofBytes, ' '),
         ProofState::kTooLarge},
    };
    for (const Case& c : cases) {
        const record::ProofRead read = record::ParseProof(c.text);
        EXPECT_EQ(read.state, c.state) << c.name << ": " << read.reason;
        // Proof and reason exclude each other, so a caller may use the proof once it has seen
        // kFound and can count on a reason otherwise.
        EXPECT_EQ(read.proof.has_value(), c.state == ProofState::kFound) << c.name;
        EXPECT_EQ(read.reason.empty(), c.state == ProofState::kFound) << c.name;
    }
}

TEST(ProofRecordTest, WrittenProofReadsBackTheSameAndIsPublic) {
    ScratchDirectory scratch;
    const std::string path = scratch / "state/last-proof.json";
    record::Proof proof;
    proof.time = "2026-12-23T06:15:08Z";
    proof.endpoint = "[fd00::5]:8443";
    proof.bundle_sha256 = kSha;
    // Differs from the bundle's fingerprint, so that swapping the two fields would show.
    proof.server_certificate_sha256 = std::string(64, 'd');
    proof.outcome = record::ProofOutcome::kNotVerified;
    // The byte 0xff cannot occur in UTF-8, and JSON text has to be UTF-8.
    proof.reason = std::string("name \xff not UTF-8");  // replaced, never thrown over
    ASSERT_TRUE(record::WriteProof(proof, path));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits; 0644 lets every user read the
    // proof and only its owner change it.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    const record::ProofRead read = record::ReadProof(path);
    ASSERT_EQ(read.state, ProofState::kFound) << read.reason;
    EXPECT_EQ(read.proof->time, proof.time);
    EXPECT_EQ(read.proof->endpoint, proof.endpoint);
    EXPECT_EQ(read.proof->bundle_sha256, proof.bundle_sha256);
    EXPECT_EQ(read.proof->server_certificate_sha256, proof.server_certificate_sha256);
    EXPECT_EQ(read.proof->outcome, proof.outcome);
    // Never set above, so it has to come back as absent and not as an empty string.
    EXPECT_FALSE(read.proof->alert.has_value());
    ASSERT_TRUE(read.proof->reason.has_value());
    // Only the beginning is compared, since the invalid byte does not survive the round trip;
    // finding "name " at position 0 is a prefix test.
    EXPECT_EQ(read.proof->reason->rfind("name ", 0), 0u);
}

TEST(ProofRecordTest, FilesThatAreNotProofsAreSaidSo) {
    ScratchDirectory scratch;
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Nobody holds the writing end, so a plain blocking open for reading would hang the test here.
    EXPECT_EQ(record::ReadProof(fifo).state, ProofState::kUnreadable);
    EXPECT_EQ(record::ReadProof(scratch.path()).state, ProofState::kUnreadable);
    // A missing file has a state of its own, apart from one that exists but cannot be read as a
    // proof.
    EXPECT_EQ(record::ReadProof(scratch / "none").state, ProofState::kMissing);
    const std::string large = scratch / "large";
    // One byte over the limit. Blanks alone would be malformed if they were parsed, so kTooLarge
    // shows that size is judged first.
    WriteFile(large, std::string(record::kMostProofBytes + 1, ' '));
    EXPECT_EQ(record::ReadProof(large).state, ProofState::kTooLarge);
}

}  // namespace
}  // namespace vek::test
