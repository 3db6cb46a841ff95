// The temporary files that the host support library's INI writer leaves when
// it is killed between writing and renaming (their pattern is part of the
// library's contract, declared with it in platform/host_support_library.h).
#pragma once

#include <string>

namespace vek::platform {

// Removes those files beside `ini_path`, and nothing else. Only safe while no
// writer runs (the driver holds the run lock). The number removed.
int RemoveIniWriterTemporariesOf(const std::string& ini_path);

}  // namespace vek::platform
