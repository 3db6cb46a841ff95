/*
 * Turns a one-byte IPMI completion code into words for log lines. A code is looked up in a fixed
 * table first and otherwise named by the range it lies in, so every value gets some text.
 */
#include "transfer/completion_codes.h"

#include <cstdio>

namespace vek::transfer {
namespace {

struct NamedCode {
    uint8_t code;
    const char* name;
};

// Searched from the top with the first match winning, so the order is free but a code listed twice
// would show only its first name.
constexpr NamedCode kGenericCodes[] = {
    {0x00, "Command completed normally"},
    {0xC0, "Node busy"},
    {0xC1, "Invalid command"},
    {0xC2, "Command invalid for given LUN"},
    {0xC3, "Timeout while processing command"},
    {0xC4, "Out of space"},
    {0xC5, "Reservation cancelled or invalid reservation ID"},
    {0xC6, "Request data truncated"},
    {0xC7, "Request data length invalid"},
    {0xC8, "Request data field length limit exceeded"},
    {0xC9, "Parameter out of range"},
    {0xCA, "Cannot return number of requested data bytes"},
    {0xCB, "Requested sensor, data, or record not present"},
    {0xCC, "Invalid data field in request"},
    {0xCD, "Command illegal for specified sensor or record type"},
    {0xCE, "Command response could not be provided"},
    {0xCF, "Cannot execute duplicated request"},
    {0xD0, "SDR repository in update mode"},
    {0xD1, "Device in firmware update mode"},
    {0xD2, "BMC initialization in progress"},
    {0xD3, "Destination unavailable"},
    {0xD4, "Insufficient privilege level"},
    {0xD5, "Command not supported in present state"},
    {0xD6, "Command sub-function disabled or unavailable"},
    {0xFF, "Unspecified error"},
};

}  // namespace

const char* CompletionCodeName(uint8_t completion_code) {
    for (const NamedCode& named : kGenericCodes) {
        if (named.code == completion_code) return named.name;
    }
    // 0x03, the controller's answer to an OEM command it lacks, is one of these.
    if (completion_code >= 0x01 && completion_code <= 0x7E) return "device-specific (OEM) code";
    if (completion_code >= 0x80 && completion_code <= 0xBE) return "command-specific code";
    // Left for this are 0x7F, 0xBF and 0xD7 to 0xFE; 0x00 and 0xFF were already found in the
    // table.
    return "reserved code";
}

std::string CompletionCodeText(uint8_t completion_code) {
    // The longest name has 51 characters, which makes 59 bytes with the hex code, brackets and
    // terminator. A name of more than 72 would be cut short by snprintf.
    char text[80];
    std::snprintf(text, sizeof text, "0x%02X (%s)", completion_code,
                  CompletionCodeName(completion_code));
    return text;
}

}  // namespace vek::transfer
