// Writing the run record at the end of a run, and the start of a run asking
// it whether the bundle at the path is the one the controller confirmed.
#include "record/run_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "certificate/material_settings.h"
#include "platform/file_replacement.h"
#include "platform/spare_exchange.h"
#include "platform/system_log.h"
#include "record/bundle_file.h"
#include "record/state_directory.h"

#ifndef VEK_TOOL_VERSION
#error "VEK_TOOL_VERSION must be defined by the build"
#endif

namespace vek::record {
namespace {

using vek::platform::ErrnoText;
using vek::platform::LogEvent;

constexpr mode_t kRecordMode = 0644;  // read by monitoring, holds nothing secret

}  // namespace

namespace {

// The certificate now at the bundle path and the file it was taken from; see
// RecordRun for where the facts come from.
void DescribeBundleAtPath(RunRecord* record, const std::string& bundle_path,
                          const std::optional<RunBundle>& run_bundle,
                          const std::optional<RunRecord>& earlier) {
    const BundleFile* run_file = run_bundle ? &run_bundle->file : nullptr;
    const BundleFile* earlier_file =
        earlier && earlier->certificate && earlier->bundle_file ? &*earlier->bundle_file : nullptr;
    const BundleAtPath bundle = LookAtBundle(bundle_path, {run_file, earlier_file});
    if (!bundle.present) return;  // no bundle to describe
    if (IsDescribedFile(bundle.file, run_file)) {
        record->certificate = FactsOf(run_bundle->certificate);
    } else if (IsDescribedFile(bundle.file, earlier_file)) {
        record->certificate = earlier->certificate;
    } else {
        record->certificate =
            OpenBundle(bundle.bytes, bundle_path, vek::certificate::BundlePassword()).certificate;
    }
    if (record->certificate) record->bundle_file = bundle.file;
}

// Whether a power cut may take this record back to the earlier one at no
// cost. It may when the run changed no file and learnt nothing new of what
// the controller holds (an unsupported controller, a failure before anything
// changed): the earlier record then still describes the bundle and the INI
// file as they are, and only this run's own line is lost. Such a record is
// written out without a cache flush and skips the directory sync after its
// exchange; it is still never torn or empty (spare_exchange.h says why).
bool LossCostsNothing(const RunRecord& record) {
    return record.bundle == BundleLeft::kUnchanged && record.ini_flag == IniFlag::kNotWritten &&
           !record.confirmed && !record.controller_may_hold;
}

}  // namespace

void RecordRunAt(RunRecord record, const std::string& bundle_path, const std::string& record_path,
                 const std::optional<RunBundle>& run_bundle) {
    record.format = kRecordFormat;
    record.tool_version = VEK_TOOL_VERSION;
    const vek::platform::EntrySync entry_sync = LossCostsNothing(record)
                                                    ? vek::platform::EntrySync::kLeaveToTheSystem
                                                    : vek::platform::EntrySync::kWait;
    const RecordRead earlier = ReadRecord(record_path);
    if (!record.confirmed && earlier.record) record.confirmed = earlier.record->confirmed;
    DescribeBundleAtPath(&record, bundle_path, run_bundle, earlier.record);
    const std::string text = SerializeRecord(record);

    const std::string directory = vek::platform::DirectoryOf(record_path);
    if (!MakeStateDirectory(directory)) {
        LogEvent(LOG_ERR, "run record not written: cannot make the state directory %s: %s",
                 directory.c_str(), ErrnoText(errno).c_str());
        return;
    }
    const vek::platform::FileReplacement written =
        vek::platform::ReplaceThroughSpare(record_path, kRecordMode, text, entry_sync);
    if (written != vek::platform::FileReplacement::kReplaced) {
        LogEvent(LOG_ERR, "run record not written: %s: %s", record_path.c_str(),
                 ErrnoText(errno).c_str());
    }
}

void RecordRun(RunRecord record, const std::string& bundle_path,
               const std::optional<RunBundle>& run_bundle) {
    RecordRunAt(std::move(record), bundle_path, RecordPath(), run_bundle);
}

std::optional<bool> BundleIsConfirmedAt(const std::string& bundle_path,
                                        const std::string& record_path) {
    const RecordRead read = ReadRecord(record_path);
    if (!read.record || !read.record->confirmed) return std::nullopt;
    const RunRecord& earlier = *read.record;
    const BundleFile* described =
        earlier.certificate && earlier.bundle_file ? &*earlier.bundle_file : nullptr;
    const BundleAtPath bundle = LookAtBundle(bundle_path, {described});
    if (!bundle.present) return false;
    const std::optional<CertificateFacts> certificate =
        IsDescribedFile(bundle.file, described)
            ? earlier.certificate
            : OpenBundle(bundle.bytes, bundle_path, vek::certificate::BundlePassword()).certificate;
    return certificate && certificate->sha256 == earlier.confirmed->sha256;
}

std::optional<bool> BundleIsConfirmed(const std::string& bundle_path) {
    return BundleIsConfirmedAt(bundle_path, RecordPath());
}

}  // namespace vek::record
