// The kept live proof, `last-proof.json` in the state directory next to the
// run record: what the last `vekcertprov-status --verify` found when it
// presented the bundle to the controller's TLS endpoint. It holds
// fingerprints, an endpoint and words, never a key, a certificate body or a
// password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_replacement.h"

namespace vek::record {

constexpr int kProofFormat = 1;

// How the proof ended.
enum class ProofOutcome {
    kAccepted,     // the controller let the bundle's certificate in
    kRefused,      // the controller ended the connection with a TLS alert
    kNotVerified,  // no answer either way: endpoint unreachable, download failed, name mismatch
};

// "accepted", "refused", "not verified"; nullopt for any other word.
const char* ProofOutcomeWord(ProofOutcome outcome);
std::optional<ProofOutcome> ProofOutcomeOf(const std::string& word);

struct Proof {
    std::string time;      // RFC 3339, UTC
    std::string endpoint;  // "host:port"; empty when no endpoint was found
    // SHA-256 of the DER encoding of the bundle's certificate (as the run
    // record's certificate.sha256), lowercase hex.
    std::string bundle_sha256;
    std::optional<std::string> server_certificate_sha256;  // of the fetched certificate
    ProofOutcome outcome = ProofOutcome::kNotVerified;
    std::optional<std::string> alert;   // kRefused: the controller's TLS alert
    std::optional<std::string> reason;  // null when accepted; else why, in words
};

// The most a proof file may hold; a larger one is not read.
constexpr size_t kMostProofBytes = size_t{16} * 1024;

enum class ProofState {
    kFound,
    kMissing,        // never verified
    kUnreadable,     // errno in the reason, or not a regular file
    kMalformed,      // not JSON, or a field missing or of the wrong type
    kUnknownFormat,  // "format" is not one this program reads
    kTooLarge,       // more than kMostProofBytes
};

struct ProofRead {
    ProofState state = ProofState::kMissing;
    std::string reason;          // why it is not kFound
    std::optional<Proof> proof;  // with kFound only
};

// The proof file in the state directory.
std::string ProofPath();

// The proof's JSON text (one object, a line end after it).
std::string SerializeProof(const Proof& proof);
// Parses a proof's text; never throws, never reads beyond `text`.
ProofRead ParseProof(const std::string& text);
// Reads and parses the proof at `path` (non-blocking; a regular file only).
ProofRead ReadProof(const std::string& path);
// Writes the proof atomically at `path`, making the state directory when
// missing. False when it could not, said once in the system log.
bool WriteProof(const Proof& proof, const std::string& path);

// A proof written ahead, while the controller's answer is awaited: a new file
// beside `path`, on disk. Keep() renames it onto the path; unless kept, the
// new file goes when this goes. Nothing is logged before Keep().
class PreparedProof {
  public:
    PreparedProof(const Proof& proof, const std::string& path);
    PreparedProof(const PreparedProof&) = delete;
    PreparedProof& operator=(const PreparedProof&) = delete;
    // Whether it is the proof `proof`.
    bool Holds(const Proof& proof) const;
    // As WriteProof: false when it could not, said once in the system log.
    bool Keep();

  private:
    std::string path_;
    std::string failure_;  // why the state directory is missing
    std::optional<vek::platform::PreparedReplacement> replacement_;  // without a failure
};

}  // namespace vek::record
