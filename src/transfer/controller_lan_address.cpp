/*
 * Finds the controller's IPv4 address by asking each channel in turn for its medium and, on an
 * 802.3 LAN channel, for its address. Exchange builds a new record for every command and hands
 * back the response with its completion code. A command that the library does not complete ends
 * the search, while an unsuitable answer only moves it on to the next channel.
 */
#include "transfer/controller_lan_address.h"

#include <cstdint>
#include <cstring>

#include "transfer/certificate_command.h"
#include "transfer/completion_codes.h"
#include "transfer/ipmi_command_library.h"

namespace vek::transfer {
namespace {

// Channels 1 to 11 are the ones a controller numbers for its media.
constexpr uint8_t kFirstChannel = 1;
constexpr uint8_t kLastChannel = 11;

enum : uint8_t {
    // The network function sits above the two LUN bits, which stay 0: 0x06 becomes 0x18 and 0x0C
    // becomes 0x30.
    kNetFnApplication = 0x06 << 2,
    kGetChannelInfo = 0x42,
    kNetFnTransport = 0x0C << 2,
    kGetLanConfigurationParameters = 0x02,
    kLanParameterIpAddress = 3,
    kMedium8023Lan = 0x04,
};

// Request data length and the response bytes asked for (network function,
// command, completion code and the answer's own bytes).
enum : uint32_t {
    kChannelInfoRequestLength = 3,
    kChannelInfoResponseLength = 3 + 8,
    kLanParameterRequestLength = 6,
    // The single byte between completion code and address is the parameter revision, so the
    // address starts at data byte 4.
    kIpAddressResponseLength = 3 + 1 + 4,
};

// When exchanged is false the completion code is still 0, which reads as success, so exchanged has
// to be tested first.
struct Answer {
    bool exchanged = false;
    uint8_t completion_code = 0;
    IpmiCommandRecord record{};
};

Answer Exchange(uint8_t netfn_lun, uint8_t command, const uint8_t* data, uint32_t data_length,
                uint32_t response_length) {
    Answer answer;
    IpmiCommandRecord& record = answer.record;
    record.request_type = kIpmiRequestType;
    record.responder_address = kBmcResponderAddress;
    // The 2 covers the network function and command bytes that precede the data.
    record.request_data_length = 2 + data_length;
    record.response_data_length = response_length;
    record.data[kDataNetFn] = netfn_lun;
    record.data[kDataCommand] = command;
    std::memcpy(record.data + 2, data, data_length);
    answer.exchanged = KRHIPMCommand(&record, &record) != 0;
    if (answer.exchanged) answer.completion_code = record.data[kResponseCompletionCodeIndex];
    return answer;
}

}  // namespace

// The reason must not be null: it is filled before the first command, and counts only when no
// address is returned.
std::optional<std::string> ControllerLanAddress(std::string* reason) {
    *reason = "no LAN channel with an IP address among channels 1 to 11";
    for (uint8_t channel = kFirstChannel; channel <= kLastChannel; ++channel) {
        const uint8_t info_request[] = {channel};
        const Answer info = Exchange(kNetFnApplication, kGetChannelInfo, info_request,
                                     sizeof info_request, kChannelInfoResponseLength);
        if (!info.exchanged) {
            *reason = "Get Channel Info was not answered (the IPMI command library failed)";
            return std::nullopt;
        }
        // The length is checked before data byte 4 is used, as a short answer need not contain it.
        // The mask drops the top bit, leaving the seven-bit medium type.
        if (info.completion_code != kCompletionOk ||
            info.record.response_data_length < kChannelInfoResponseLength ||
            (info.record.data[4] & 0x7F) != kMedium8023Lan)
            continue;
        // The two zeros are the set and block selectors.
        const uint8_t parameter_request[] = {channel, kLanParameterIpAddress, 0, 0};
        const Answer address =
            Exchange(kNetFnTransport, kGetLanConfigurationParameters, parameter_request,
                     sizeof parameter_request, kIpAddressResponseLength);
        if (!address.exchanged) {
            *reason = "Get LAN Configuration Parameters was not answered";
            return std::nullopt;
        }
        // Another channel may still have an address, so the search goes on; if none does, the
        // reason names the last channel that failed here.
        if (address.completion_code != kCompletionOk ||
            address.record.response_data_length < kIpAddressResponseLength) {
            *reason = "Get LAN Configuration Parameters for channel " + std::to_string(channel) +
                      " answered " + CompletionCodeText(address.completion_code);
            continue;
        }
        const uint8_t* ip = address.record.data + 4;
        // An all-zero address means that none is set, so the channel is passed over and the reason
        // stays as it was.
        if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) continue;
        return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
               "." + std::to_string(ip[3]);
    }
    return std::nullopt;
}

}  // namespace vek::transfer
