// The controller's own LAN address, asked through the IPMI command library
// with standard commands: Get Channel Info (network function 0x06, command
// 0x42) finds the first 802.3 LAN channel, Get LAN Configuration Parameters
// (network function 0x0C, command 0x02, parameter 3) gives its IP address.
#pragma once

#include <optional>
#include <string>

namespace vek::transfer {

// The dotted IPv4 address of the controller's first LAN channel that has
// one; nothing when no channel answers with one, and `reason` says why.
std::optional<std::string> ControllerLanAddress(std::string* reason);

}  // namespace vek::transfer
