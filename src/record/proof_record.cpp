// The kept proof's JSON form, read with nlohmann::json's non-throwing parser
// and written atomically beside the run record.
#include "record/proof_record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/capped_file_read.h"
#include "platform/file_replacement.h"
#include "platform/system_log.h"
#include "record/run_record.h"
#include "record/state_directory.h"

namespace vek::record {
namespace {

using Json = nlohmann::ordered_json;

constexpr mode_t kProofMode = 0644;  // read by monitoring, holds nothing secret

// Uppercase digits are refused, so that equal hashes are also equal strings. ParseProof passes a
// std::string for the server certificate, which is converted to a JSON value first.
bool IsSha256(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

ProofRead Failed(ProofState state, std::string reason) {
    ProofRead read;
    read.state = state;
    read.reason = std::move(reason);
    return read;
}

// A text field that may be null; false when it is neither text nor null.
bool OptionalText(const Json& object, const char* name, std::optional<std::string>* value) {
    const auto found = object.find(name);
    // A missing field counts as null; the value is left untouched, so it stays nullopt in a fresh
    // Proof.
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    *value = found->get<std::string>();
    return true;
}

}  // namespace

const char* ProofOutcomeWord(ProofOutcome outcome) {
    switch (outcome) {
        case ProofOutcome::kAccepted:
            return "accepted";
        case ProofOutcome::kRefused:
            return "refused";
        case ProofOutcome::kNotVerified:
            return "not verified";
    }
    // Reached only by a value outside the enumeration, which must not read as accepted.
    return "not verified";
}

// Compares against ProofOutcomeWord, so the words are spelled in one place and both directions
// agree. A new outcome must be added to the list below too, or its proofs are written but refused
// on reading.
std::optional<ProofOutcome> ProofOutcomeOf(const std::string& word) {
    for (const ProofOutcome outcome :
         {ProofOutcome::kAccepted, ProofOutcome::kRefused, ProofOutcome::kNotVerified}) {
        if (word == ProofOutcomeWord(outcome)) return outcome;
    }
    return std::nullopt;
}

std::string ProofPath() {
    return std::string(StateDirectory()) + "/last-proof.json";
}

// The ordered JSON type keeps fields in the order set here, so equal proofs give equal bytes.
// PreparedProof::Holds depends on that.
std::string SerializeProof(const Proof& proof) {
    // An absent text is written as an explicit null, so each field appears in every proof.
    const auto optional = [](const std::optional<std::string>& text) {
        return text ? Json(*text) : Json(nullptr);
    };
    Json json = Json::object();
    json["format"] = kProofFormat;
    json["time"] = proof.time;
    json["endpoint"] = proof.endpoint;
    json["bundle_sha256"] = proof.bundle_sha256;
    json["server_certificate_sha256"] = optional(proof.server_certificate_sha256);
    json["outcome"] = ProofOutcomeWord(proof.outcome);
    json["accepted"] = proof.outcome == ProofOutcome::kAccepted;
    json["alert"] = optional(proof.alert);
    json["reason"] = optional(proof.reason);
    // Reasons may carry bytes that are not UTF-8 (a host name, an OpenSSL
    // text); they are replaced rather than letting the writer throw.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Checks from the outside in: size, JSON object, format, then the fields. A proof of another
// format is thus reported as such, and not as malformed because its fields differ.
ProofRead ParseProof(const std::string& text) {
    // ReadProof already reads under this cap; the test here covers text handed in directly.
    // Exactly 16384 bytes still pass.
    if (text.size() > kMostProofBytes)
        return Failed(ProofState::kTooLarge,
                      "the proof holds more than " + std::to_string(kMostProofBytes) + " bytes");
    // Without exceptions a syntax error gives a discarded value, which the next line tests before
    // anything else is asked of it.
    const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object())
        return Failed(ProofState::kMalformed, "the proof is not a JSON object");
    const auto format = json.find("format");
    // The type comes first: 1.0 is a float and "1" is text, so both are malformed, while an
    // integer 2 gets past this test and is reported as an unknown format.
    if (format == json.end() || !format->is_number_integer())
        return Failed(ProofState::kMalformed, "field \"format\" is missing or not an integer");
    if (*format != kProofFormat)
        return Failed(ProofState::kUnknownFormat, "the proof has format " + format->dump() +
                                                      ", this program reads " +
                                                      std::to_string(kProofFormat));

    Proof proof;
    const auto text_field = [&](const char* name, std::string* value) {
        const auto found = json.find(name);
        if (found == json.end() || !found->is_string()) return false;
        *value = found->get<std::string>();
        return true;
    };
    std::string outcome_word;
    const char* wrong = nullptr;
    // The chain stops at the first bad field, which is the one the reason names. Within each
    // condition the left side fills the value that the right side then checks, so their order
    // matters.
    if (!text_field("time", &proof.time) || !ParseRfc3339Utc(proof.time)) {
        wrong = "time";
    } else if (!text_field("endpoint", &proof.endpoint)) {
        // Only the type is checked; an empty endpoint is valid and means none was found.
        wrong = "endpoint";
    } else if (json.find("bundle_sha256") == json.end() || !IsSha256(json["bundle_sha256"])) {
        wrong = "bundle_sha256";
    } else if (!OptionalText(json, "server_certificate_sha256", &proof.server_certificate_sha256) ||
               (proof.server_certificate_sha256 && !IsSha256(*proof.server_certificate_sha256))) {
        wrong = "server_certificate_sha256";
    } else if (!text_field("outcome", &outcome_word) || !ProofOutcomeOf(outcome_word)) {
        wrong = "outcome";
    } else if (!OptionalText(json, "alert", &proof.alert)) {
        wrong = "alert";
    } else if (!OptionalText(json, "reason", &proof.reason)) {
        wrong = "reason";
    }
    if (wrong != nullptr)
        return Failed(ProofState::kMalformed,
                      std::string("field \"") + wrong + "\" is missing or not as written");
    // Looking up a key that is missing from a const JSON object is undefined. The chain above has
    // shown that this one is present and a string.
    proof.bundle_sha256 = json["bundle_sha256"].get<std::string>();
    // The dereference holds because the chain has already refused words without an outcome.
    proof.outcome = *ProofOutcomeOf(outcome_word);
    // "accepted" is said twice for readers that look at one field; the two
    // must agree.
    const auto accepted = json.find("accepted");
    // Outcome "refused" with accepted true is malformed, and so is a proof without the field.
    if (accepted == json.end() || !accepted->is_boolean() ||
        accepted->get<bool>() != (proof.outcome == ProofOutcome::kAccepted))
        return Failed(ProofState::kMalformed, "field \"accepted\" does not match \"outcome\"");

    ProofRead read;
    read.state = ProofState::kFound;
    read.proof = std::move(proof);
    return read;
}

// Failures of the read itself are answered here, with the path in the reason; a complete read goes
// on to ParseProof.
ProofRead ReadProof(const std::string& path) {
    using vek::platform::CappedReadState;
    const vek::platform::CappedRead file = vek::platform::ReadCappedFile(path, kMostProofBytes);
    switch (file.state) {
        case CappedReadState::kRead:
            break;
        case CappedReadState::kMissing:
            return Failed(ProofState::kMissing, "never verified (no " + path + ")");
        case CappedReadState::kNotRegular:
            return Failed(ProofState::kUnreadable, "the proof " + path + " is not a regular file");
        case CappedReadState::kTooLarge:
            return Failed(ProofState::kTooLarge, path + ": the proof holds more than " +
                                                     std::to_string(kMostProofBytes) + " bytes");
        // Both carry an errno from the read, which is spelled out in the reason.
        case CappedReadState::kCannotOpen:
        case CappedReadState::kCannotRead:
            return Failed(ProofState::kUnreadable,
                          "cannot read the proof " + path + ": " +
                              vek::platform::ErrnoText(file.error).c_str());
    }
    ProofRead read = ParseProof(file.bytes);
    // ParseProof does not know the file, so its reasons get the path put before them here.
    if (read.state != ProofState::kFound) read.reason = path + ": " + read.reason;
    return read;
}

namespace {
// Far beyond the longest --verify (the download's bounds and 10 s).
constexpr std::chrono::hours kStaleProofTemporary{1};
}  // namespace

// Prepares and keeps in one go. The constructor gives no result of its own, so a failure in either
// step shows in what Keep returns.
bool WriteProof(const Proof& proof, const std::string& path) {
    PreparedProof prepared(proof, path);
    return prepared.Keep();
}

// Does the slow work ahead of Keep. If the state directory cannot be made, the reason is stored
// and replacement_ stays empty, which is how Holds and Keep recognise the failure.
PreparedProof::PreparedProof(const Proof& proof, const std::string& path) : path_(path) {
    const std::string directory = vek::platform::DirectoryOf(path);
    if (!MakeStateDirectory(directory)) {
        failure_ = "cannot make the state directory " + directory + ": " +
                   vek::platform::ErrnoText(errno).c_str();
        return;
    }
    // What a killed --verify left; a file of one that runs now is younger.
    vek::platform::RemoveStaleTemporariesOf(path, kStaleProofTemporary);
    // The proof is turned into text now, so later changes to the caller's Proof do not reach the
    // file.
    replacement_.emplace(path, kProofMode, SerializeProof(proof));
}

// Compares the serialised text, so every field counts, the time included: a proof that differs
// only by one second is not held. Without a prepared file the answer is false.
bool PreparedProof::Holds(const Proof& proof) const {
    return replacement_ && replacement_->content() == SerializeProof(proof);
}

bool PreparedProof::Keep() {
    // The constructor's failure is logged here, so a prepared proof that is dropped without Keep
    // leaves no line.
    if (!replacement_) {
        vek::platform::LogEvent(LOG_ERR, "proof not kept: %s", failure_.c_str());
        return false;
    }
    // Whole or not at all; the directory entry is left to the system: a
    // power cut may cost the newest proof, which the next --verify makes
    // again, and the check waits for one disk flush instead of two.
    const vek::platform::FileReplacement written =
        replacement_->Commit(vek::platform::EntrySync::kLeaveToTheSystem);
    if (written != vek::platform::FileReplacement::kReplaced) {
        // Saved at once, before building the message or logging can change errno.
        const int error = errno;
        vek::platform::LogEvent(
            LOG_ERR, "proof not kept: %s",
            vek::platform::ReplacementFailureText(written, path_, error).c_str());
        return false;
    }
    return true;
}

}  // namespace vek::record
