// The transport's floor: the commands of an ipmitool "exec" file of
// "raw NETFN CMD DATA..." lines sent in one LAN 2.0 session straight through
// libfreeipmi, with the session parameters the IPMI command library uses.
// A command is sent once and its answer only checked to be an answer;
// completion codes are not examined, as ipmitool's exec does not stop on them.
//   vek_bare_upload HOST:PORT USER PASSWORD_FILE COMMAND_FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <string.h>

#include <freeipmi/freeipmi.h>

namespace {

constexpr unsigned kSessionTimeoutMs = 20000;
constexpr unsigned kRetransmissionTimeoutMs = 5000;  // as the IPMI library stand-in
constexpr uint8_t kCipherSuite = 3;

struct RawCommand {
    uint8_t net_fn = 0;
    std::vector<uint8_t> bytes;  // command, then its data
};

bool ReadCommands(const char* path, std::vector<RawCommand>& commands) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "raw") continue;
        RawCommand command;
        bool first = true;
        while (words >> word) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(word.c_str(), &end, 0);
            if (*end != '\0' || value > 0xFF) return false;
            if (first) {
                command.net_fn = static_cast<uint8_t>(value);
                first = false;
            } else {
                command.bytes.push_back(static_cast<uint8_t>(value));
            }
        }
        if (command.bytes.empty()) return false;
        commands.push_back(std::move(command));
    }
    return !commands.empty();
}

std::string FirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD_FILE COMMAND_FILE\n", argv[0]);
        return 2;
    }
    std::vector<RawCommand> commands;
    if (!ReadCommands(argv[4], commands)) {
        std::fprintf(stderr, "%s: no usable raw commands in %s\n", argv[0], argv[4]);
        return 2;
    }
    std::string password = FirstLine(argv[3]);

    ipmi_ctx_t context = ipmi_ctx_create();
    if (context == nullptr) return 1;
    if (ipmi_ctx_open_outofband_2_0(
            context, argv[1], argv[2], password.c_str(), nullptr, 0, IPMI_PRIVILEGE_LEVEL_ADMIN,
            kCipherSuite, kSessionTimeoutMs, kRetransmissionTimeoutMs,
            IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE, IPMI_FLAGS_DEFAULT) != 0) {
        explicit_bzero(password.data(), password.size());
        std::fprintf(stderr, "%s: session: %s\n", argv[0], ipmi_ctx_errormsg(context));
        ipmi_ctx_destroy(context);
        return 1;
    }
    explicit_bzero(password.data(), password.size());
    int status = 0;
    uint8_t response[64];
    for (const RawCommand& command : commands) {
        const int received =
            ipmi_cmd_raw(context, 0, command.net_fn, command.bytes.data(),
                         static_cast<unsigned>(command.bytes.size()), response, sizeof response);
        if (received < 2 || response[0] != command.bytes[0]) {
            std::fprintf(stderr, "%s: command failed: %s\n", argv[0], ipmi_ctx_errormsg(context));
            status = 1;
            break;
        }
    }
    ipmi_ctx_close(context);
    ipmi_ctx_destroy(context);
    return status;
}
