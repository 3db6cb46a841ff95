// krvekkcs_send: sends one command through the library, for tests that need
// a process of their own (settings read at start, the session closed at exit).
//
//   krvekkcs_send [--retries N] RESPONSE_LENGTH BYTE...
//
// BYTEs are hex: network function << 2 | LUN, command, command data. Prints
// "status S length L data XX ..." (the data only when S is non-zero).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "krvekkcs.h"

namespace {

bool ParseNumber(const char* text, int base, long minimum, long maximum, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, base);
    return *text != '\0' && *end == '\0' && value >= minimum && value <= maximum;
}

int Usage() {
    std::fprintf(stderr, "usage: krvekkcs_send [--retries N] RESPONSE_LENGTH BYTE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    bool with_retries = false;
    long retries = 0;
    if (next + 1 < argc && std::strcmp(argv[next], "--retries") == 0) {
        if (!ParseNumber(argv[next + 1], 10, INT32_MIN, INT32_MAX, retries)) return Usage();
        with_retries = true;
        next += 2;
    }
    long response_length = 0;
    if (next >= argc || !ParseNumber(argv[next++], 10, 0, 0xFFFFFFFF, response_length))
        return Usage();
    KrIpmiRecord record{};
    record.request_type = 11;
    record.responder_address = 0x20;
    record.response_data_length = static_cast<uint32_t>(response_length);
    for (; next < argc; ++next) {
        long byte = 0;
        if (record.request_data_length == sizeof record.data ||
            !ParseNumber(argv[next], 16, 0, 0xFF, byte)) {
            return Usage();
        }
        record.data[record.request_data_length++] = static_cast<uint8_t>(byte);
    }
    const uint16_t status =
        with_retries ? KRHIPMCommandRetry(&record, &record, static_cast<int32_t>(retries))
                     : KRHIPMCommand(&record, &record);
    std::printf("status %u length %u data", status, record.response_data_length);
    if (status != 0) {
        for (uint32_t i = 0; i < record.response_data_length && i < sizeof record.data; ++i) {
            std::printf(" %02x", record.data[i]);
        }
    }
    std::printf("\n");
    return 0;
}
