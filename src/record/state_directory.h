// The state directory of the run record and the kept proof.
#pragma once

#include <string>

namespace vek::record {

// Makes `directory` and any missing parents, each 0755 whatever the umask.
// False with errno set when one cannot be made.
bool MakeStateDirectory(const std::string& directory);

}  // namespace vek::record
