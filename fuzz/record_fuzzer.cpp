// Feeds the run record reader arbitrary text and checks that it ends with a
// defined state, that a record it accepts holds only the words and shapes the
// reader promises, and that writing it out and reading it back gives the
// same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "record/run_record.h"

namespace {

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

bool SameFacts(const vek::record::RunRecord& a, const vek::record::RunRecord& b) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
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
    FUZZ_CHECK(again.record->mode == record.mode && again.record->outcome == record.outcome &&
               again.record->bundle == record.bundle &&
               again.record->confirmed.has_value() == record.confirmed.has_value());
    if (again.record->reason == record.reason &&
        again.record->tool_version == record.tool_version &&
        again.record->ini_reason == record.ini_reason &&
        again.record->failed_stage == record.failed_stage &&
        again.record->failure_class == record.failure_class)
        FUZZ_CHECK(SameFacts(*again.record, record));
    return 0;
}
