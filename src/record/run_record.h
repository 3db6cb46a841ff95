// The record of the last run, `last-run.json` in the tool's state directory:
// what the run did and left, read back by the next run (which certificate the
// controller confirmed) and by vekcertprov-status. It never holds a password,
// a key or a certificate body.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "record/run_words.h"
#include "record/state_directory.h"

namespace vek::record {

constexpr int kRecordFormat = 1;

// The certificate a record describes.
struct CertificateFacts {
    std::string sha256;      // of the DER encoding, lowercase hex
    std::string serial;      // hex, as OpenSSL prints it
    std::string not_before;  // RFC 3339, UTC
    std::string not_after;   // RFC 3339, UTC
    std::string subject;     // one line, RFC 2253
};

// The last certificate the controller confirmed whole (every chunk 0x00).
struct ConfirmedCertificate {
    std::string sha256;
    std::string time;  // RFC 3339, UTC
};

// The bundle file whose certificate a record describes: where it is on disk
// and the SHA-256 of its bytes. A later run that finds the same file at the
// path, or the same bytes, knows the certificate without opening the bundle.
struct BundleFile {
    std::string sha256;  // lowercase hex
    uint64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtime_ns = 0;  // nanoseconds since the epoch
};

// What the run applied to confine itself.
struct RunConfinement {
    std::optional<int> landlock_abi;  // the Landlock ABI in force; null: writes not restricted
    bool system_call_filter = false;
    bool turned_off = false;  // by the setting VEKCERTPROV_UNCONFINED
};

struct RunRecord {
    int format = kRecordFormat;
    std::string tool_version;
    RunMode mode = RunMode::kInstall;
    std::string started;   // RFC 3339, UTC
    std::string finished;  // RFC 3339, UTC
    int64_t duration_ms = 0;
    RunOutcome outcome = RunOutcome::kFailed;
    int exit_status = 0;
    std::optional<FailedStage> failed_stage;    // null unless failed
    std::optional<FailureClass> failure_class;  // JSON "class"; null unless failed
    std::optional<std::string> reason;          // the closing line's words; null unless failed
    BundleLeft bundle = BundleLeft::kUnchanged;
    IniFlag ini_flag = IniFlag::kNotWritten;
    std::optional<std::string> ini_reason;
    std::optional<uint8_t> completion_code;  // of a refused command
    std::optional<uint32_t> offset;          // of a refused command
    // Null when the run knows what the controller holds; JSON "controller_may_hold".
    std::optional<ControllerMayHold> controller_may_hold;
    std::optional<CertificateFacts> certificate;  // left at the bundle path
    std::optional<ConfirmedCertificate> confirmed;
    std::optional<RunConfinement> confinement;  // absent in records of earlier versions
    std::optional<BundleFile> bundle_file;      // the file `certificate` was taken from
};

// The bundle this run wrote and read back: its certificate, in memory, and
// its file.
struct RunBundle {
    X509* certificate = nullptr;  // owned by the run
    BundleFile file;
};

// The bundle file at `path`, hashed; nullopt when there is none or it cannot
// be read. Opens no bundle.
std::optional<BundleFile> BundleFileAt(const std::string& path);

// Completes `record` and writes it atomically: the tool version, the
// confirmed certificate carried over from the earlier record when this run
// confirmed none, and the certificate now at `bundle_path`. That is
// `run_bundle`'s when its file is there; else the earlier record's when the
// file is the one it described; else, for a bundle no record describes, read
// from the bundle. A record that cannot be written is said once in the system
// log; nothing else changes.
void RecordRun(RunRecord record, const std::string& bundle_path,
               const std::optional<RunBundle>& run_bundle);

// Whether the bundle at `bundle_path` holds the certificate that the earlier
// record says the controller confirmed (by the file the record describes, or
// from the bundle when it describes none); nullopt without a usable record or
// without a confirmed certificate in it.
std::optional<bool> BundleIsConfirmed(const std::string& bundle_path);

// SHA-256 of the certificate's DER encoding, lowercase hex; empty on failure.
std::string CertificateSha256(X509* certificate);
// SHA-256 of `bytes`, lowercase hex; empty on failure.
std::string Sha256Hex(const std::string& bytes);

// RFC 3339 (UTC, seconds) of a wall-clock time.
std::string Rfc3339Utc(int64_t unix_seconds);

// --- For the status program, the fuzzer and the tests ---

// The state directory (a build setting, like the bundle path) and the record in it.
const char* StateDirectory();
std::string RecordPath();

// The most a record file may hold; a larger one is not read.
constexpr size_t kMostRecordBytes = size_t{64} * 1024;

enum class RecordState {
    kFound,
    kMissing,        // no file at the record path
    kUnreadable,     // the file exists but cannot be read; errno in the reason
    kMalformed,      // empty, not JSON, or a field missing or of the wrong type
    kUnknownFormat,  // "format" is not one this tool reads
    kTooLarge,       // more than kMostRecordBytes
};

// The word `vekcertprov-status --json` uses for a state ("found", "missing", ...).
const char* RecordStateName(RecordState state);

struct RecordRead {
    RecordState state = RecordState::kMissing;
    std::string reason;               // why it is not kFound, for a status line
    std::optional<RunRecord> record;  // with kFound only
};

// Parses a record's text; never throws, never reads beyond `text`.
RecordRead ParseRecord(const std::string& text);
// Reads and parses the record at `path`, at most kMostRecordBytes of it.
RecordRead ReadRecord(const std::string& path);
// The record's JSON text (one object, a line end after it).
std::string SerializeRecord(const RunRecord& record);

// Seconds since the epoch of an RFC 3339 UTC time as Rfc3339Utc writes it
// ("2026-12-21T06:15:08Z"); nullopt for any other text.
std::optional<int64_t> ParseRfc3339Utc(const std::string& text);

// The facts of a certificate; nullopt when OpenSSL cannot give them.
std::optional<CertificateFacts> FactsOf(X509* certificate);

enum class BundleState {
    kOpened,
    kMissing,       // nothing at the bundle path
    kNoPermission,  // the file exists but this user may not read it
    kUnreadable,    // another read error; errno in the reason
    kNotOpened,     // not PKCS#12, truncated, a wrong password or no certificate in it
};

struct BundleRead {
    BundleState state = BundleState::kMissing;
    std::string reason;
    std::optional<CertificateFacts> certificate;  // with kOpened only
};

// The most a bundle file may hold; a larger one is not read.
constexpr size_t kMostBundleBytes = size_t{1024} * 1024;

// Opens the bundle at `path` with `password` and describes its certificate.
BundleRead ReadBundle(const std::string& path, const char* password);
// The same for the bundle's bytes, read from `path`.
BundleRead OpenBundle(const std::string& bytes, const std::string& path, const char* password);

// RecordRun and BundleIsConfirmed with the record's path given.
void RecordRunAt(RunRecord record, const std::string& bundle_path, const std::string& record_path,
                 const std::optional<RunBundle>& run_bundle);
std::optional<bool> BundleIsConfirmedAt(const std::string& bundle_path,
                                        const std::string& record_path);

}  // namespace vek::record
