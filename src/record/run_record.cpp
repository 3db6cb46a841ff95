// Writing the run record at the end of a run, and the start of a run asking
// it whether the bundle at the path is the one the controller confirmed.
#include "record/run_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "certificate/material_settings.h"
#include "platform/file_replacement.h"
#include "platform/system_log.h"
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

void RecordRunAt(RunRecord record, const std::string& bundle_path, const std::string& record_path) {
    record.format = kRecordFormat;
    record.tool_version = VEK_TOOL_VERSION;
    const BundleRead bundle = ReadBundle(bundle_path, vek::certificate::BundlePassword());
    record.certificate = bundle.certificate;
    if (!record.confirmed) {
        const RecordRead earlier = ReadRecord(record_path);
        if (earlier.record) record.confirmed = earlier.record->confirmed;
    }
    const std::string text = SerializeRecord(record);

    const std::string directory = vek::platform::DirectoryOf(record_path);
    if (!MakeStateDirectory(directory)) {
        LogEvent(LOG_ERR, "run record not written: cannot make the state directory %s: %s",
                 directory.c_str(), ErrnoText(errno).c_str());
        return;
    }
    const vek::platform::FileReplacement written =
        vek::platform::ReplaceFile(record_path, kRecordMode, [&](std::FILE* file) {
            return std::fwrite(text.data(), 1, text.size(), file) == text.size();
        });
    if (written != vek::platform::FileReplacement::kReplaced) {
        LogEvent(LOG_ERR, "run record not written: %s: %s", record_path.c_str(),
                 ErrnoText(errno).c_str());
    }
}

void RecordRun(RunRecord record, const std::string& bundle_path) {
    RecordRunAt(std::move(record), bundle_path, RecordPath());
}

std::optional<bool> BundleIsConfirmedAt(const std::string& bundle_path,
                                        const std::string& record_path) {
    const RecordRead read = ReadRecord(record_path);
    if (!read.record || !read.record->confirmed) return std::nullopt;
    const BundleRead bundle = ReadBundle(bundle_path, vek::certificate::BundlePassword());
    return bundle.certificate && bundle.certificate->sha256 == read.record->confirmed->sha256;
}

std::optional<bool> BundleIsConfirmed(const std::string& bundle_path) {
    return BundleIsConfirmedAt(bundle_path, RecordPath());
}

}  // namespace vek::record
