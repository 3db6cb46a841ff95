// Feeds the run record reader and the kept proof's reader arbitrary text and
// checks that each ends with a defined state, that what it accepts holds only
// the words and shapes the reader promises, and that writing it out and
// reading it back gives the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "record/proof_record.h"
#include "record/run_record.h"

namespace {

// Leaves out `reason`, `tool_version` and `ini_reason`, which the caller has already found equal
// before it asks. A field added to the run record has to be added here too, or its loss on writing
// goes unnoticed.
bool SameFacts(const vek::record::RunRecord& a, const vek::record::RunRecord& b) {
    // Presence is compared first. Past that line an empty `x` means both are empty, and a filled
    // `x` means `y` can be dereferenced as well.
    const auto same_certificate = [](const auto& x, const auto& y) {
        if (x.has_value() != y.has_value()) return false;
        return !x || (x->sha256 == y->sha256 && x->serial == y->serial &&
                      x->not_before == y->not_before && x->not_after == y->not_after &&
                      x->subject == y->subject);
    };
    const auto same_confirmed = [](const auto& x, const auto& y) {
        if (x.has_value() != y.has_value()) return false;
        return !x || (x->sha256 == y->sha256 && x->time == y->time);
    };
    return a.mode == b.mode && a.started == b.started && a.finished == b.finished &&
           a.duration_ms == b.duration_ms && a.outcome == b.outcome &&
           a.exit_status == b.exit_status && a.failed_stage == b.failed_stage &&
           a.failure_class == b.failure_class && a.bundle == b.bundle && a.ini_flag == b.ini_flag &&
           a.completion_code == b.completion_code && a.offset == b.offset &&
           same_certificate(a.certificate, b.certificate) &&
           same_confirmed(a.confirmed, b.confirmed);
}

// Parses the text, checks the answer's shape, then writes an accepted proof out and parses that
// again. A text that is refused ends after the shape checks, since there is nothing to write.
void CheckProofReader(const std::string& text) {
    using vek::record::ProofState;
    const vek::record::ProofRead read = vek::record::ParseProof(text);
    // Holds in both directions: a proof without `kFound` is as wrong as `kFound` without a proof.
    FUZZ_CHECK(read.proof.has_value() == (read.state == ProofState::kFound));
    FUZZ_CHECK(read.state == ProofState::kFound || !read.reason.empty());
    if (!read.proof) return;
    const vek::record::Proof& proof = *read.proof;
    FUZZ_CHECK(vek::record::ParseRfc3339Utc(proof.time).has_value());
    FUZZ_CHECK(proof.bundle_sha256.size() == 64);
    FUZZ_CHECK(!proof.server_certificate_sha256 || proof.server_certificate_sha256->size() == 64);
    const vek::record::ProofRead again =
        vek::record::ParseProof(vek::record::SerializeProof(proof));
    // Comes before the comparisons because they dereference `again.proof`, relying on `kFound`
    // meaning that a proof is present.
    FUZZ_CHECK(again.state == ProofState::kFound);
    FUZZ_CHECK(again.proof->outcome == proof.outcome && again.proof->time == proof.time &&
               again.proof->bundle_sha256 == proof.bundle_sha256 &&
               again.proof->server_certificate_sha256 == proof.server_certificate_sha256);
    // `endpoint` and `reason` may come back changed, which is not an error here. When both
    // survive, the alert must still be present or absent as before; its value is not compared.
    if (again.proof->endpoint == proof.endpoint && again.proof->reason == proof.reason)
        FUZZ_CHECK(again.proof->alert.has_value() == proof.alert.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Both readers get the same bytes. The proof reader goes first because the return for a
    // refused run record would otherwise skip it.
    CheckProofReader(text);
    const vek::record::RecordRead read = vek::record::ParseRecord(text);
    FUZZ_CHECK(read.record.has_value() == (read.state == vek::record::RecordState::kFound));
    FUZZ_CHECK(read.state == vek::record::RecordState::kFound || !read.reason.empty());
    if (!read.record) return 0;

    const vek::record::RunRecord& record = *read.record;
    FUZZ_CHECK(vek::record::ParseRfc3339Utc(record.started).has_value());
    FUZZ_CHECK(vek::record::ParseRfc3339Utc(record.finished).has_value());
    FUZZ_CHECK(record.exit_status >= 0 && record.exit_status <= 255);
    FUZZ_CHECK(!record.confirmed || record.confirmed->sha256.size() == 64);

    // Strings that are not UTF-8 are replaced on writing, so only records
    // whose texts survive that compare whole; all must read back.
    const vek::record::RecordRead again =
        vek::record::ParseRecord(vek::record::SerializeRecord(record));
    FUZZ_CHECK(again.state == vek::record::RecordState::kFound);
    // These fields must survive for every accepted record, whatever its free texts hold.
    FUZZ_CHECK(again.record->mode == record.mode && again.record->outcome == record.outcome &&
               again.record->bundle == record.bundle &&
               again.record->confirmed.has_value() == record.confirmed.has_value());
    // One altered text is enough to skip the whole comparison, for example a `reason` in which a
    // stray byte was replaced.
    if (again.record->reason == record.reason &&
        again.record->tool_version == record.tool_version &&
        again.record->ini_reason == record.ini_reason &&
        again.record->failed_stage == record.failed_stage &&
        again.record->failure_class == record.failure_class)
        FUZZ_CHECK(SameFacts(*again.record, record));
    return 0;
}
