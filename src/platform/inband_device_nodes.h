// The device nodes of the Linux IPMI driver that the IPMI command library
// opens for an in-band session (the first of them that exists), as the
// library documents them.
#pragma once

#include <string>
#include <vector>

namespace vek::platform {

inline const std::vector<std::string>& InbandDeviceNodes() {
    static const std::vector<std::string> nodes = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
    return nodes;
}

}  // namespace vek::platform
