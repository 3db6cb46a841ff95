/*
 * Clears the INI writer's leftovers by rebuilding the fixed start of their names from the
 * library's macros; RemoveTemporaries then matches the random tail.
 */
#include "platform/ini_writer_temporaries.h"

#include "platform/file_replacement.h"
#include "platform/host_support_library.h"

namespace vek::platform {
namespace {

std::string TemporaryPrefixOf(const std::string& ini_path) {
    const std::string suffix = KRSUPT_INI_TEMPORARY_SUFFIX;
    // Names longer than the limit are cut, so INI files that share that start share leftovers too.
    return KRSUPT_INI_TEMPORARY_PREFIX +
           NameOf(ini_path).substr(0, KRSUPT_INI_TEMPORARY_NAME_LIMIT) +
           suffix.substr(0, suffix.size() - KRSUPT_INI_TEMPORARY_RANDOM_LENGTH);
}

}  // namespace

int RemoveIniWriterTemporariesOf(const std::string& ini_path) {
    return RemoveTemporaries(DirectoryOf(ini_path), TemporaryPrefixOf(ini_path),
                             KRSUPT_INI_TEMPORARY_RANDOM_LENGTH);
}

}  // namespace vek::platform
