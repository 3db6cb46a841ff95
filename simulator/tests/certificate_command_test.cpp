// The certificate command module inside a real ipmi_sim, driven with ipmitool
// raw commands over LAN 2.0. Every test has a simulator of its own.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/testing/simulated_controller.h"
#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The largest data part the module takes in one upload request: the malformed cases below expect
// 26 bytes to be refused. The literal offsets 25, 50 and 75 used in the tests are multiples of it
// and must change with it.
constexpr std::size_t kUploadChunk = 25;
// The largest count a download may ask for: 28 is refused below. A reply that carries fewer bytes
// than this marks the end of the file.
constexpr std::size_t kDownloadChunk = 27;

constexpr std::uint8_t kNodeBusy = 0xC0;
constexpr std::uint8_t kRequestLengthInvalid = 0xC7;
constexpr std::uint8_t kParameterOutOfRange = 0xC9;
constexpr std::uint8_t kDataNotPresent = 0xCB;
constexpr std::uint8_t kInvalidDataField = 0xCC;
constexpr std::uint8_t kNotInPresentState = 0xD5;
constexpr std::uint8_t kUnspecified = 0xFF;

// A key and a self-signed certificate made by the openssl command, as PEM.
struct CertificateFiles {
    std::string certificate;
    std::string key;
};

// `name` serves both as the file name and as the common name, so two calls in one directory need
// different names, or the second overwrites the files of the first. `key_kind` is either "ec" or a
// value that openssl takes after -newkey, such as "rsa:2048". Throws if openssl fails, which gtest
// reports as a failure of the test.
CertificateFiles MakeCertificate(const std::string& directory, const std::string& name,
                                 const std::string& key_kind) {
    const std::string key_path = directory + "/" + name + ".key";
    const std::string certificate_path = directory + "/" + name + ".pem";
    // With -nodes the key is written unencrypted, so openssl asks for no passphrase and the run
    // needs no terminal.
    std::vector<std::string> command = {VEK_OPENSSL_PATH, "req",    "-x509", "-nodes",
                                        "-days",          "2",      "-subj", "/CN=" + name,
                                        "-keyout",        key_path, "-out",  certificate_path};
    // "rsa:2048" carries its size in itself, while "ec" names no curve, so the curve has to follow
    // as a separate option.
    if (key_kind == "ec") {
        command.insert(command.end(),
                       {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    } else {
        command.insert(command.end(), {"-newkey", key_kind});
    }
    ProcessResult made = RunProcess(command);
    if (made.exit_status != 0)
        throw std::runtime_error("openssl req failed: " + made.standard_error);
    return {ReadFile(certificate_path), ReadFile(key_path)};
}

// The last chunk holds what remains: 60 bytes cut by 25 give 25, 25 and 10, and 50 bytes give two
// chunks with no empty one after them. An empty text gives no chunks at all, so uploading one
// would send nothing.
std::vector<std::string> Chunks(const std::string& text, std::size_t size) {
    std::vector<std::string> chunks;
    for (std::size_t offset = 0; offset < text.size(); offset += size)
        chunks.push_back(text.substr(offset, size));
    return chunks;
}

// The data of a successful upload answer: bytes received so far, then the total, both 16 bits with
// the low byte first. For 775 of 1300 bytes that is 07 03 14 05.
Bytes UploadReply(std::size_t received, std::size_t total) {
    return {static_cast<std::uint8_t>(received & 0xFF), static_cast<std::uint8_t>(received >> 8),
            static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8)};
}

// Deterministic bytes of every value, NUL included.
std::string PatternBytes(std::size_t size) {
    std::string bytes;
    // 37 is odd, so the values repeat only after 256 bytes. The pattern starts 11, 48, 85, and its
    // first NUL is at index 145, so a text has to be at least 146 bytes long to contain one.
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    return bytes;
}

// gtest builds a new fixture object for each test, so the scratch directory, the simulator and any
// upload in progress start afresh and tests cannot see each other's state.
class CertificateCommandTest : public ::testing::Test {
  protected:
    // Sends `text` chunk by chunk and returns each completion code, up to and
    // including the first that is not 0.
    std::vector<int> UploadCodes(const std::string& text) {
        // The length of the result tells how far the upload got: a refusal of the third chunk
        // gives three codes. Total and offsets are cast to 16 bits, so `text` must stay below
        // 65536 bytes.
        std::vector<int> codes;
        std::size_t offset = 0;
        for (const std::string& chunk : Chunks(text, kUploadChunk)) {
            RawCommandResult answer = controller_.SendCertificateCommand(
                SimulatedController::UploadRequest(static_cast<std::uint16_t>(text.size()),
                                                   static_cast<std::uint16_t>(offset), chunk));
            EXPECT_TRUE(answer.exchanged) << answer.output;
            // -1 stands for no answer. Completion codes are single bytes, so it can match no
            // expected code, and being non-zero it also ends the loop.
            codes.push_back(answer.exchanged ? answer.completion_code : -1);
            if (codes.back() != 0) break;
            offset += chunk.size();
        }
        return codes;
    }

    // An exchange that failed is recorded but does not stop the test, since ASSERT macros cannot
    // be used in a function that returns a value. Callers that depend on the answer assert on its
    // completion code themselves.
    RawCommandResult Send(const Bytes& request) {
        RawCommandResult answer = controller_.SendCertificateCommand(request);
        EXPECT_TRUE(answer.exchanged) << answer.output << "\n" << controller_.Log();
        return answer;
    }

    // Files the module left beside the stored certificate, such as temporaries.
    std::vector<std::string> StoreLeftovers() const {
        std::vector<std::string> leftovers;
        // The added dot keeps the stored file itself out of the result, as its name is shorter
        // than the prefix. A name counts when it starts with the prefix, whatever follows.
        const std::string prefix = controller_.stored_certificate_path().filename().string() + ".";
        for (const auto& entry :
             fs::directory_iterator(controller_.stored_certificate_path().parent_path())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                leftovers.push_back(entry.path().filename().string());
        }
        return leftovers;
    }

    // Must stay declared before controller_, which is built from its path. Members are destroyed
    // in reverse order, so the controller also goes while the directory still exists.
    ScratchDirectory scratch_;
    SimulatedController controller_{scratch_.path()};
};

// The codes of an upload whose first count - 1 chunks are taken and whose last one gets `last`:
// Accepted(3, 0xD4) is {0, 0, 0xD4}. `count` must be at least 1, because 0 would wrap round to a
// huge vector size.
std::vector<int> Accepted(std::size_t count, int last) {
    std::vector<int> codes(count - 1, 0);
    codes.push_back(last);
    return codes;
}

// --- Upload of certificates -------------------------------------------------

struct StoredTextCase {
    const char* name;
    // Each entry is a `key_kind` for MakeCertificate: "ec" or an openssl -newkey value.
    std::vector<std::string> key_kinds;  // one certificate per entry, concatenated
    bool crlf;                           // line ends as a Windows editor writes them
};

// gtest finds this function by the type of its argument and uses it to name the parameter in
// failure messages, in place of a dump of the object's bytes.
void PrintTo(const StoredTextCase& row, std::ostream* out) {
    *out << row.name;
}

class StoredTextTest : public CertificateCommandTest,
                       public ::testing::WithParamInterface<StoredTextCase> {};

// Sends the chunks itself instead of through UploadCodes, because the data of each answer is
// checked as well as its code.
TEST_P(StoredTextTest, UploadIn25ByteChunksStoresTextByteExact) {
    const StoredTextCase& row = GetParam();
    std::string text;
    // The index keeps the names apart (cert0, cert1), so a second certificate does not overwrite
    // the files of the first.
    for (std::size_t i = 0; i < row.key_kinds.size(); ++i)
        text += MakeCertificate(scratch_.path(), "cert" + std::to_string(i), row.key_kinds[i])
                    .certificate;
    // The conversion has to come before the upload loop: it adds one byte per line, and both the
    // announced total and the chunk borders are taken from the converted text.
    if (row.crlf) {
        std::string converted;
        for (char c : text) converted += (c == '\n') ? std::string("\r\n") : std::string(1, c);
        text = converted;
    }

    RawCommandResult last;
    std::size_t offset = 0;
    for (const std::string& chunk : Chunks(text, kUploadChunk)) {
        last = Send(SimulatedController::UploadRequest(static_cast<std::uint16_t>(text.size()),
                                                       static_cast<std::uint16_t>(offset), chunk));
        // Stops at the first refusal, because later chunks would then fail only as a consequence
        // of it and hide the cause.
        ASSERT_EQ(last.completion_code, 0) << "chunk at " << offset << "\n" << controller_.Log();
        // Advanced before the comparison, since the answer counts the chunk just sent: the first
        // full chunk is answered with 25, not 0.
        offset += chunk.size();
        EXPECT_EQ(last.data, UploadReply(offset, text.size()));
    }
    EXPECT_EQ(controller_.StoredCertificate(), text);
    EXPECT_TRUE(StoreLeftovers().empty());
}

// Both certificates of ChainOfTwo are self-signed, so neither signs the other. The case is about
// two PEM blocks with different key types in one text, not about a valid chain of trust.
INSTANTIATE_TEST_SUITE_P(Texts, StoredTextTest,
                         ::testing::Values(StoredTextCase{"Rsa2048", {"rsa:2048"}, false},
                                           StoredTextCase{"EllipticCurve", {"ec"}, false},
                                           StoredTextCase{"ChainOfTwo", {"rsa:2048", "ec"}, false},
                                           StoredTextCase{"CrlfLineEnds", {"ec"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Texts that are not certificates ----------------------------------------

struct RefusedTextCase {
    const char* name;
    // Builds the text from a certificate that exists only once the test runs, which is why the row
    // holds a function and not the text. The lambdas below convert to this plain pointer only
    // while they capture nothing.
    std::string (*make)(const CertificateFiles& files);
};

void PrintTo(const RefusedTextCase& row, std::ostream* out) {
    *out << row.name;
}

class RefusedTextTest : public CertificateCommandTest,
                        public ::testing::WithParamInterface<RefusedTextCase> {};

TEST_P(RefusedTextTest, CompleteTextIsRefusedAndStoredNowhere) {
    const std::string text = GetParam().make(MakeCertificate(scratch_.path(), "client", "ec"));
    // Taken from the finished text, since the cases differ in length. "test" is one chunk, so its
    // only code is already the refusal; longer texts first give a 0 for each earlier chunk.
    const std::size_t chunk_count = Chunks(text, kUploadChunk).size();

    // Chunks are taken as they come; the verdict falls on the last one. The
    // code must not read as "unsupported" (0x03, 0xC1) to the tool's probe.
    EXPECT_EQ(UploadCodes(text), Accepted(chunk_count, kInvalidDataField)) << controller_.Log();
    EXPECT_FALSE(controller_.StoredCertificate().has_value());
    EXPECT_TRUE(StoreLeftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedTextTest,
    ::testing::Values(
        RefusedTextCase{"Probe", [](const CertificateFiles&) { return std::string("test"); }},
        RefusedTextCase{"OnlyBlanks", [](const CertificateFiles&) { return std::string("\n \n"); }},
        RefusedTextCase{"TextBeforeCertificate",
                        [](const CertificateFiles& files) {
                            return "subject=CN client\n" + files.certificate;
                        }},
        RefusedTextCase{
            "TextAfterCertificate",
            [](const CertificateFiles& files) { return files.certificate + "trailer\n"; }},
        RefusedTextCase{"Truncated",
                        [](const CertificateFiles& files) {
                            // The END line with its newline is 26 bytes, so cutting 40 removes it
                            // and also the 14 bytes before it.
                            return files.certificate.substr(0, files.certificate.size() - 40);
                        }},
        RefusedTextCase{"CorruptedBase64",
                        [](const CertificateFiles& files) {
                            std::string text = files.certificate;
                            // '*' is not in the Base64 alphabet, and the middle of the text lies
                            // in the encoded body, so the BEGIN and END lines stay intact. The
                            // length does not change either.
                            text[text.size() / 2] = '*';
                            return text;
                        }},
        RefusedTextCase{
            "NulAfterCertificate",
            [](const CertificateFiles& files) { return files.certificate + std::string(1, '\0'); }},
        RefusedTextCase{"PrivateKey", [](const CertificateFiles& files) { return files.key; }},
        RefusedTextCase{
            "CertificateAndKey",
            [](const CertificateFiles& files) { return files.certificate + files.key; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Replacement must wait until a complete text has been accepted. "test" is a complete upload of
// its own, so it reaches the verdict and not merely the assembly of chunks.
TEST_F(CertificateCommandTest, RefusedTextLeavesStoredCertificateAsItWas) {
    const std::string certificate = MakeCertificate(scratch_.path(), "client", "ec").certificate;
    ASSERT_EQ(controller_.UploadWithIpmitool(certificate).completion_code, 0) << controller_.Log();

    EXPECT_EQ(UploadCodes("test"), std::vector<int>{kInvalidDataField});
    EXPECT_EQ(controller_.StoredCertificate(), certificate);
}

// A controller that keeps whatever it receives: the probe replaces the stored
// certificate, and a refused chunk still stops an upload before it is stored.
TEST_F(CertificateCommandTest, StoreAnythingFaultStoresTheProbeAndHonoursRefusals) {
    const std::string certificate = MakeCertificate(scratch_.path(), "client", "ec").certificate;
    // Stored before the fault file is written, so this certificate went in under the normal rules
    // and the probe has something to replace.
    ASSERT_EQ(controller_.UploadWithIpmitool(certificate).completion_code, 0) << controller_.Log();
    ControllerFaults faults;
    faults.store_anything = true;
    // Offset 50 is the start of the third chunk, so the certificate upload gives 0, 0 and then the
    // refusal. The four-byte probe has only a chunk at offset 0 and is not affected. No refusal
    // code is set here, so 0xD4 is what the defaults give.
    faults.upload_refuse_offset = 50;
    controller_.WriteFaults(faults);

    EXPECT_EQ(UploadCodes("test"), std::vector<int>{0});
    EXPECT_EQ(controller_.StoredCertificate(), "test");
    EXPECT_EQ(UploadCodes(certificate), Accepted(3, 0xD4));
    EXPECT_EQ(controller_.StoredCertificate(), "test");
}

TEST_F(CertificateCommandTest, StoreFailureIsReportedAndLeavesNoTemporaryFile) {
    // A directory where the file should go makes the final rename fail.
    fs::create_directory(controller_.stored_certificate_path());
    const std::string certificate = MakeCertificate(scratch_.path(), "client", "ec").certificate;

    // The assembly and the check of the text succeed, so the failure shows only in the answer to
    // the last chunk, with a code different from the one for a bad text.
    EXPECT_EQ(UploadCodes(certificate),
              Accepted(Chunks(certificate, kUploadChunk).size(), kUnspecified));
    EXPECT_TRUE(fs::is_directory(controller_.stored_certificate_path()));
    EXPECT_TRUE(StoreLeftovers().empty());
}

// --- Assembly rules ---------------------------------------------------------

TEST_F(CertificateCommandTest, ResentChunksAreAcceptedWithoutEffect) {
    const std::string certificate = MakeCertificate(scratch_.path(), "client", "ec").certificate;
    const auto total = static_cast<std::uint16_t>(certificate.size());
    // Keeps the final chunk's request beyond the loop, to be sent a third time once the text is
    // stored.
    Bytes last_request;
    std::size_t offset = 0;
    for (const std::string& chunk : Chunks(certificate, kUploadChunk)) {
        last_request =
            SimulatedController::UploadRequest(total, static_cast<std::uint16_t>(offset), chunk);
        offset += chunk.size();
        // The first copy advances the upload and the second must not. Since `offset` has already
        // moved on, both copies expect the same answer: the second chunk is answered with 50
        // twice, not with 50 and then 75.
        for (int copy = 0; copy < 2; ++copy) {
            RawCommandResult answer = Send(last_request);
            ASSERT_EQ(answer.completion_code, 0)
                << "copy " << copy << " of chunk ending at " << offset;
            EXPECT_EQ(answer.data, UploadReply(offset, total));
        }
    }
    ASSERT_EQ(controller_.StoredCertificate(), certificate);

    // The final chunk once more, after the text was stored: answered as before,
    // and the stored file is not written again.
    struct stat before {};
    ASSERT_EQ(::stat(controller_.stored_certificate_path().c_str(), &before), 0);
    RawCommandResult again = Send(last_request);
    EXPECT_EQ(again.completion_code, 0);
    EXPECT_EQ(again.data, UploadReply(total, total));
    struct stat after {};
    ASSERT_EQ(::stat(controller_.stored_certificate_path().c_str(), &after), 0);
    // A new file renamed over the stored one would have another inode, so the same number shows
    // that the file was not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(controller_.StoredCertificate(), certificate);

    // The log tells each chunk from its repeat, which tests of whole runs count.
    const std::vector<UploadChunkSeen> seen = controller_.UploadChunksSeen();
    const std::size_t chunk_count = Chunks(certificate, kUploadChunk).size();
    // Two requests for each chunk, plus the final chunk's third one.
    ASSERT_EQ(seen.size(), 2 * chunk_count + 1) << controller_.Log();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Entries come in pairs, so i / 2 is the chunk index. The extra last entry would give
        // chunk_count, one too many, and is brought back to the last chunk. With four chunks the
        // offsets are 0, 0, 25, 25, 50, 50, 75, 75, 75.
        EXPECT_EQ(seen[i].offset, std::min(i / 2, chunk_count - 1) * kUploadChunk) << i;
        EXPECT_EQ(seen[i].completion_code, 0) << i;
        // The second entry of a pair has an odd index. The extra entry at the end has an even one,
        // 2 * chunk_count, and needs a condition of its own.
        EXPECT_EQ(seen[i].repeat, i % 2 == 1 || i == seen.size() - 1) << i;
    }
}

TEST_F(CertificateCommandTest, RefusedChunkLeavesUploadInProgress) {
    const std::string certificate = MakeCertificate(scratch_.path(), "client", "ec").certificate;
    const auto total = static_cast<std::uint16_t>(certificate.size());
    const std::vector<std::string> chunks = Chunks(certificate, kUploadChunk);
    // The chunk that skips ahead is chunks[3], so it has to exist.
    ASSERT_GT(chunks.size(), 3u);

    std::size_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // By now 50 bytes are in. The first bad request claims offset 75 and the second has the
        // right offset but a total one too small. The regular chunk sent next at offset 50 must
        // still be taken, which shows that neither refusal moved the offset or dropped the upload.
        if (i == 2) {
            // A chunk that skips ahead, then one that changes the total.
            EXPECT_EQ(Send(SimulatedController::UploadRequest(
                               total, static_cast<std::uint16_t>(offset + 25), chunks[3]))
                          .completion_code,
                      kInvalidDataField);
            EXPECT_EQ(Send(SimulatedController::UploadRequest(
                               total - 1, static_cast<std::uint16_t>(offset), chunks[2]))
                          .completion_code,
                      kInvalidDataField);
        }
        ASSERT_EQ(Send(SimulatedController::UploadRequest(total, static_cast<std::uint16_t>(offset),
                                                          chunks[i]))
                      .completion_code,
                  0);
        offset += chunks[i].size();
    }
    EXPECT_EQ(controller_.StoredCertificate(), certificate);
}

TEST_F(CertificateCommandTest, ChunkAtOffsetZeroStartsNewUpload) {
    const std::string abandoned = MakeCertificate(scratch_.path(), "first", "ec").certificate;
    const std::string certificate = MakeCertificate(scratch_.path(), "second", "ec").certificate;
    const std::vector<std::string> chunks = Chunks(abandoned, kUploadChunk);
    // Two chunks, so that the last one received is at offset 25. The first 25 bytes of both
    // certificates are the same, as the BEGIN line is longer than that, so after a single chunk
    // the new upload could look like a resend of it if the totals were equal too.
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(Send(SimulatedController::UploadRequest(
                           static_cast<std::uint16_t>(abandoned.size()),
                           static_cast<std::uint16_t>(i * kUploadChunk), chunks[i]))
                      .completion_code,
                  0);
    }

    // No bytes of the abandoned upload may remain: the stored text has to equal the second
    // certificate exactly.
    EXPECT_EQ(UploadCodes(certificate), Accepted(Chunks(certificate, kUploadChunk).size(), 0));
    EXPECT_EQ(controller_.StoredCertificate(), certificate);
}

// --- Malformed requests -----------------------------------------------------

Bytes WithLength(Bytes request, std::uint16_t length) {
    // Bytes 4 and 5 hold the chunk length, low byte first, between the total in bytes 2 and 3 and
    // the offset in bytes 6 and 7. Overwriting them makes a request whose stated length disagrees
    // with its data. The request needs at least 6 bytes; it is passed by value, so the caller's
    // copy stays as it was.
    request[4] = static_cast<std::uint8_t>(length & 0xFF);
    request[5] = static_cast<std::uint8_t>(length >> 8);
    return request;
}

// No case below sends all 100 bytes, so these uploads are refused by the assembly rules and not
// for being no certificate. Must stay above kFirstPart and kSecondPart, which are built from it
// during static initialisation in the order of definition.
const std::string kPartText(100, 'A');  // an upload of 100 bytes, never completed

struct MalformedCase {
    const char* name;
    // Brings the assembly into the state in which `request` breaks a rule. Empty when the request
    // is wrong on its own.
    std::vector<Bytes> accepted_before;  // requests answered 0 first
    Bytes request;
    std::uint8_t completion_code;
};

void PrintTo(const MalformedCase& row, std::ostream* out) {
    *out << row.name;
}

class MalformedRequestTest : public CertificateCommandTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRequestTest, IsAnsweredWithCompletionCode) {
    const MalformedCase& row = GetParam();
    // The test ends if one of these is refused, as the code of the final request would then speak
    // of another state than the row describes.
    for (const Bytes& request : row.accepted_before) ASSERT_EQ(Send(request).completion_code, 0);
    RawCommandResult answer = Send(row.request);
    EXPECT_EQ(answer.completion_code, row.completion_code) << answer.output;
    EXPECT_FALSE(controller_.StoredCertificate().has_value());
}

const Bytes kFirstPart = SimulatedController::UploadRequest(100, 0, kPartText.substr(0, 25));
// Takes the same 25 letters as kFirstPart, which is right because the whole text is one repeated
// letter. After both parts 50 of 100 bytes are in; sent alone, this one continues an upload that
// does not exist.
const Bytes kSecondPart = SimulatedController::UploadRequest(100, 25, kPartText.substr(0, 25));

// Lengths are tested from both sides: 9 bytes stated as 10, and 6 stated as 5. Offset 10 in
// OffsetGoesBack is neither 0 (a new upload), nor 25 (the last chunk again), nor 50 (the next
// chunk). OtherBytesAtLastOffset matches kSecondPart in total, offset and length but ends in B: a
// resend must have equal bytes, so it is refused and not answered as a repeat.
INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedRequestTest,
    ::testing::Values(
        MalformedCase{"ShorterThanHeader", {}, {0x00, 0x01, 0x04, 0x00, 0x04, 0x00, 0x00}, kRequestLengthInvalid},
        MalformedCase{"UnknownSelector", {}, {0x02, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00}, kInvalidDataField},
        MalformedCase{"ChunkLengthZero", {}, WithLength(SimulatedController::UploadRequest(4, 0, ""), 0),
                      kParameterOutOfRange},
        MalformedCase{"ChunkOf26Bytes", {}, SimulatedController::UploadRequest(100, 0, kPartText.substr(0, 26)),
                      kParameterOutOfRange},
        MalformedCase{"FewerBytesThanChunkLength",
                      {},
                      WithLength(SimulatedController::UploadRequest(100, 0, kPartText.substr(0, 9)), 10),
                      kRequestLengthInvalid},
        MalformedCase{"MoreBytesThanChunkLength",
                      {},
                      WithLength(SimulatedController::UploadRequest(100, 0, kPartText.substr(0, 6)), 5),
                      kRequestLengthInvalid},
        MalformedCase{"TotalZero", {}, SimulatedController::UploadRequest(0, 0, "test"), kParameterOutOfRange},
        MalformedCase{"ChunkBeyondTotal", {}, SimulatedController::UploadRequest(20, 0, kPartText.substr(0, 25)),
                      kParameterOutOfRange},
        MalformedCase{"ContinuationWithoutUpload", {}, kSecondPart, kNotInPresentState},
        MalformedCase{"OffsetSkipsAhead", {kFirstPart},
                      SimulatedController::UploadRequest(100, 50, kPartText.substr(0, 25)), kInvalidDataField},
        MalformedCase{"OffsetGoesBack", {kFirstPart, kSecondPart},
                      SimulatedController::UploadRequest(100, 10, kPartText.substr(0, 25)), kInvalidDataField},
        MalformedCase{"OtherBytesAtLastOffset", {kFirstPart, kSecondPart},
                      SimulatedController::UploadRequest(100, 25, kPartText.substr(0, 24) + "B"),
                      kInvalidDataField},
        MalformedCase{"TotalChanges", {kFirstPart},
                      SimulatedController::UploadRequest(90, 25, kPartText.substr(0, 25)), kInvalidDataField},
        MalformedCase{"DownloadWithExtraByte",
                      {},
                      [] {
                          // A statement is needed to append the byte, so the row calls a lambda on
                          // the spot to build its request.
                          Bytes request = SimulatedController::DownloadRequest(0);
                          request.push_back(0);
                          return request;
                      }(),
                      kRequestLengthInvalid},
        MalformedCase{"DownloadAskingZeroBytes", {}, SimulatedController::DownloadRequest(0, 0),
                      kParameterOutOfRange},
        MalformedCase{"DownloadAsking28Bytes", {}, SimulatedController::DownloadRequest(0, 28),
                      kParameterOutOfRange},
        MalformedCase{"DownloadWithoutServerCertificate", {}, SimulatedController::DownloadRequest(0),
                      kDataNotPresent}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Faults -----------------------------------------------------------------

class UnsupportedFaultTest : public CertificateCommandTest,
                             public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(UnsupportedFaultTest, AnswersEveryCertificateCommandUntilFileIsRemoved) {
    // With a certificate to serve, the download would succeed without the fault, so its refusal
    // can only come from the fault.
    controller_.ServeServerCertificate("server");
    ControllerFaults faults;
    faults.unsupported_code = GetParam();
    controller_.WriteFaults(faults);

    EXPECT_EQ(Send(SimulatedController::UploadRequest(4, 0, "test")).completion_code, GetParam());
    EXPECT_EQ(Send(SimulatedController::DownloadRequest(0)).completion_code, GetParam());
    // A single byte is shorter than the request header and would normally get the length error, so
    // the fault has to be applied before the request is examined.
    EXPECT_EQ(Send({0x00}).completion_code, GetParam());

    controller_.ClearFaults();
    // The usual refusal of the probe is back, in the same running simulator.
    EXPECT_EQ(Send(SimulatedController::UploadRequest(4, 0, "test")).completion_code,
              kInvalidDataField);
}

// The suffix is the decimal value, so the tests are named Code193 and Code3.
INSTANTIATE_TEST_SUITE_P(Codes, UnsupportedFaultTest, ::testing::Values(0xC1, 0x03),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

// A position instead of an index, because the number of chunks is known only after the certificate
// has been made.
enum class RefusedChunk { kFirst, kMiddle, kLast };

const char* ChunkName(RefusedChunk chunk) {
    return chunk == RefusedChunk::kFirst    ? "First"
           : chunk == RefusedChunk::kMiddle ? "Middle"
                                            : "Last";
}
void PrintTo(RefusedChunk chunk, std::ostream* out) {
    *out << ChunkName(chunk);
}

class UploadRefusalFaultTest : public CertificateCommandTest,
                               public ::testing::WithParamInterface<RefusedChunk> {};

TEST_P(UploadRefusalFaultTest, RefusesChunkAtOffsetWithGivenCode) {
    const std::string certificate = MakeCertificate(scratch_.path(), "client", "ec").certificate;
    const std::size_t chunk_count = Chunks(certificate, kUploadChunk).size();
    // With 24 chunks, for example, the indexes are 0, 12 and 23, and the middle one is refused at
    // offset 300.
    const std::size_t refused_index = GetParam() == RefusedChunk::kFirst    ? 0
                                      : GetParam() == RefusedChunk::kMiddle ? chunk_count / 2
                                                                            : chunk_count - 1;
    ControllerFaults faults;
    faults.upload_refuse_offset = static_cast<std::uint16_t>(refused_index * kUploadChunk);
    faults.upload_refuse_code = 0xD4;
    controller_.WriteFaults(faults);

    // `refused_index` chunks are accepted before the refused one, hence the + 1. When the last
    // chunk is refused, all the others are already in, and still nothing may be stored.
    EXPECT_EQ(UploadCodes(certificate), Accepted(refused_index + 1, 0xD4));
    EXPECT_FALSE(controller_.StoredCertificate().has_value());
}

INSTANTIATE_TEST_SUITE_P(Chunks, UploadRefusalFaultTest,
                         ::testing::Values(RefusedChunk::kFirst, RefusedChunk::kMiddle,
                                           RefusedChunk::kLast),
                         [](const auto& info) { return std::string(ChunkName(info.param)); });

TEST_F(CertificateCommandTest, BusyFaultAnswersBusyCountTimesAndRestartsWhenFileChanges) {
    const Bytes probe = SimulatedController::UploadRequest(4, 0, "test");
    ControllerFaults faults;
    faults.busy_count = 2;
    controller_.WriteFaults(faults);
    std::vector<int> codes;
    for (int i = 0; i < 4; ++i) codes.push_back(Send(probe).completion_code);
    // The count is used up by the first two requests and does not start again on its own: the
    // fourth probe gets the normal refusal just like the third.
    EXPECT_EQ(codes,
              (std::vector<int>{kNodeBusy, kNodeBusy, kInvalidDataField, kInvalidDataField}));

    // The values are the same as before, so the count has to start over because the file was
    // written again, not because its contents differ.
    controller_.WriteFaults(faults);  // a new fault file: the count starts over
    codes.clear();
    for (int i = 0; i < 3; ++i) codes.push_back(Send(probe).completion_code);
    EXPECT_EQ(codes, (std::vector<int>{kNodeBusy, kNodeBusy, kInvalidDataField}));
}

TEST_F(CertificateCommandTest, BusyAnswersDoNotDisturbUpload) {
    const std::string certificate = MakeCertificate(scratch_.path(), "client", "ec").certificate;
    const auto total = static_cast<std::uint16_t>(certificate.size());
    std::size_t offset = 0;
    for (const std::string& chunk : Chunks(certificate, kUploadChunk)) {
        const Bytes request =
            SimulatedController::UploadRequest(total, static_cast<std::uint16_t>(offset), chunk);
        // Written when one chunk is already in, so the busy answer falls in the middle of an
        // upload. The same request is sent again right below and has to be taken as if the busy
        // one had not arrived.
        if (offset == kUploadChunk) {
            ControllerFaults faults;
            faults.busy_count = 1;
            controller_.WriteFaults(faults);
            ASSERT_EQ(Send(request).completion_code, kNodeBusy);
        }
        ASSERT_EQ(Send(request).completion_code, 0) << "chunk at " << offset;
        offset += chunk.size();
    }
    EXPECT_EQ(controller_.StoredCertificate(), certificate);
}

// With offsets, only those upload chunks are slow; the probe-sized upload at
// offset 0 and a download are answered at once.
TEST_F(CertificateCommandTest, DelayFaultWithOffsetsHoldsBackOnlyThoseChunks) {
    // 60 bytes need three chunks and only two are sent, so the upload stays incomplete and the
    // pattern is not judged as a certificate. Both uploads can therefore be expected to answer 0.
    const std::string text = PatternBytes(60);
    const auto total = static_cast<std::uint16_t>(text.size());
    ControllerFaults faults;
    faults.delay_ms = 2000;
    // Both ends are 25, so only the second chunk is held back.
    faults.delay_offsets = std::make_pair(std::uint16_t{25}, std::uint16_t{25});
    controller_.WriteFaults(faults);
    controller_.ServeServerCertificate(text);

    // Measures the whole command, with the start of ipmitool and its LAN session. The delay must
    // therefore stay well above the time of an ordinary command, or the upper limits below would
    // fail on a slow machine.
    const auto timed = [&](const Bytes& request) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Send(request).completion_code, 0);
        return std::chrono::steady_clock::now() - started;
    };
    EXPECT_LT(timed(SimulatedController::UploadRequest(total, 0, text.substr(0, 25))),
              std::chrono::milliseconds(2000));
    EXPECT_GE(timed(SimulatedController::UploadRequest(total, 25, text.substr(25, 25))),
              std::chrono::milliseconds(2000));
    EXPECT_LT(timed(SimulatedController::DownloadRequest(0)), std::chrono::milliseconds(2000));
}

TEST_F(CertificateCommandTest, DelayFaultHoldsAnswerBack) {
    ControllerFaults faults;
    faults.delay_ms = 400;
    controller_.WriteFaults(faults);

    const auto started = std::chrono::steady_clock::now();
    RawCommandResult answer = Send(SimulatedController::UploadRequest(4, 0, "test"));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.completion_code, kInvalidDataField);
    // Only a lower limit, as the time also includes running ipmitool. The code above shows that a
    // delayed answer is otherwise the normal one.
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
}

// ipmitool, waiting 1 s with one retry, gets no answer at all.
TEST_F(CertificateCommandTest, AnswerNothingFaultLeavesTheCommandUnanswered) {
    ControllerFaults faults;
    faults.answer_nothing = true;
    controller_.WriteFaults(faults);
    // Built by hand because the command needs its own -N and -R, which have to stand before "raw".
    // The bytes after 0x30 0xdb are the usual probe: 00 01, total 4, length 4, offset 0 and the
    // text "test".
    std::vector<std::string> arguments = controller_.IpmitoolArguments();
    arguments.insert(arguments.end(),
                     {"-N", "1", "-R", "1", "raw", "0x30", "0xdb", "0x00", "0x01", "0x04", "0x00",
                      "0x04", "0x00", "0x00", "0x00", "0x74", "0x65", "0x73", "0x74"});
    ProcessOptions options;
    options.timeout_seconds = 30;
    const ProcessResult result = RunProcess(arguments, options);
    EXPECT_NE(result.exit_status, 0);
    // ipmitool prints "rsp=" with the completion code when a raw command is refused. Its absence
    // tells a missing answer from a refusal, which would also give a non-zero exit status.
    EXPECT_EQ(result.standard_error.find("rsp="), std::string::npos) << result.standard_error;
}

TEST_F(CertificateCommandTest, DownloadRefusalFaultRefusesRequestAtOffset) {
    controller_.ServeServerCertificate(PatternBytes(60));
    ControllerFaults faults;
    // 60 bytes are read at offsets 0, 27 and 54, so this refuses the second request after the
    // first has succeeded.
    faults.download_refuse_offset = 27;
    faults.download_refuse_code = 0xD4;
    controller_.WriteFaults(faults);

    EXPECT_EQ(Send(SimulatedController::DownloadRequest(0)).completion_code, 0);
    EXPECT_EQ(Send(SimulatedController::DownloadRequest(27)).completion_code, 0xD4);
}

TEST_F(CertificateCommandTest, MalformedFaultLinesAreSkippedAndTheRestApplies) {
    WriteFile(controller_.fault_file_path().string(),
              "# comment\n"
              "no equals sign\n"
              "busy=many\n"
              "delay_ms=999999\n"
              "colour=blue\n"
              "delay_offsets=500-25\n"
              "unsupported = 0xC1 \n");

    // The last line of the file applies although it follows five bad ones and has blanks around
    // the equals sign and at its end.
    EXPECT_EQ(Send(SimulatedController::UploadRequest(4, 0, "test")).completion_code, 0xC1);
    const std::string log = controller_.Log();
    // Line numbers start at 1 and count the comment line, so the bad lines are 2 to 6. "500-25" is
    // refused because its ends are in the wrong order.
    for (const char* problem : {"line 2", "line 3", "line 4", "line 5", "line 6"})
        EXPECT_NE(log.find(problem), std::string::npos) << log;
}

// --- Download ---------------------------------------------------------------

class DownloadSizeTest : public CertificateCommandTest,
                         public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DownloadSizeTest, ServesCertificateIn27ByteChunks) {
    const std::size_t size = GetParam();
    const std::string served = PatternBytes(size);
    controller_.ServeServerCertificate(served);

    // Full chunks while bytes remain, then a shorter final one, which is empty
    // when the size is a multiple of 27.
    std::string received;
    // The offset of each request is the number of bytes received so far. 59 bytes take three
    // requests (27, 27, 5), 54 bytes also take three (27, 27, 0), and an empty file takes one.
    for (;;) {
        RawCommandResult answer =
            Send(SimulatedController::DownloadRequest(static_cast<std::uint16_t>(received.size())));
        ASSERT_EQ(answer.completion_code, 0);
        // The four header bytes are read next, so a shorter answer has to end the test here.
        ASSERT_GE(answer.data.size(), 4u);
        EXPECT_EQ(answer.data[0] | (answer.data[1] << 8), static_cast<int>(size));
        const std::size_t chunk_length = answer.data[2] | (answer.data[3] << 8);
        EXPECT_EQ(chunk_length, std::min(kDownloadChunk, size - received.size()));
        // Checked before the data is appended, because the next offset and the end of the loop
        // depend on it.
        ASSERT_EQ(answer.data.size(), 4 + chunk_length);
        received.append(answer.data.begin() + 4, answer.data.end());
        if (chunk_length < kDownloadChunk) break;
    }
    EXPECT_EQ(received, served);
    // The helper has to reassemble the same bytes as the loop above, NULs included for the longest
    // size.
    EXPECT_EQ(controller_.DownloadWithIpmitool(), served);
}

// The sizes lie on both sides of one and two full chunks. 1300 is 0x0514, so it also needs the
// high byte of the total.
INSTANTIATE_TEST_SUITE_P(Sizes, DownloadSizeTest, ::testing::Values(0, 1, 26, 27, 28, 54, 59, 1300),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_F(CertificateCommandTest, DownloadServesCurrentFileOfRealCertificate) {
    controller_.ServeServerCertificate("old");
    // The first download makes sure that the module has already read the old file, so the second
    // would expose contents kept from it.
    ASSERT_EQ(controller_.DownloadWithIpmitool(), "old");

    const std::string certificate =
        MakeCertificate(scratch_.path(), "server", "rsa:2048").certificate;
    controller_.ServeServerCertificate(certificate);
    EXPECT_EQ(controller_.DownloadWithIpmitool(), certificate);
}

TEST_F(CertificateCommandTest, DownloadAtOrPastEndAnswersZeroLength) {
    controller_.ServeServerCertificate(PatternBytes(100));
    // The offsets are the exact end, one past it, and the largest 16-bit value, where adding a
    // chunk length in 16 bits would wrap round to the start of the file.
    for (const std::uint16_t offset : std::initializer_list<std::uint16_t>{100, 101, 0xFFFF}) {
        RawCommandResult answer = Send(SimulatedController::DownloadRequest(offset));
        EXPECT_EQ(answer.completion_code, 0) << "offset " << offset;
        // The total of 100 is still reported, followed by a chunk length of 0 and no data.
        EXPECT_EQ(answer.data, (Bytes{100, 0, 0, 0})) << "offset " << offset;
    }
}

}  // namespace
}  // namespace vek::test
