// What an agent does after provisioning: fetch the controller's server
// certificate over IPMI, open the bundle, and make one mutual-TLS request to
// the controller's HTTPS service, trusting only the fetched certificate.
//
//   vek_example_agent --bundle PATH --password-file PATH --server-certificate PATH
//                     --connect ADDRESS:PORT [--server-name NAME] [--path /]
//
// The IPMI command library takes its settings from the environment
// (KRVEKKCS_*), as for the tool. Prints the fetched size, the negotiated
// protocol and cipher and the answer; exit status 0 when the controller
// answered 200, 1 on any failure (the reason on standard error), 2 on a
// wrong command line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/host_support_library.h"
#include "status/bundle_credentials.h"
#include "status/mutual_tls_client.h"
#include "transfer/transfer.h"

namespace vek::agent {
namespace {

using status::BundleCredentials;
using status::ControllerEndpoint;
using status::MutualTlsOutcome;
using status::MutualTlsResult;

// A stalled controller cannot hang the agent.
constexpr std::chrono::seconds kRequestTimeLimit{10};

struct AgentOptions {
    std::string bundle_path;
    std::string password_path;
    std::string server_certificate_path;
    ControllerEndpoint endpoint;
};

bool SplitAddressAndPort(const std::string& text, ControllerEndpoint& endpoint) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return false;
    endpoint.address = address;
    endpoint.port = static_cast<std::uint16_t>(port);
    return true;
}

std::optional<AgentOptions> ParseOptions(int argc, char** argv) {
    AgentOptions options;
    std::string connect;
    const std::map<std::string, std::string*> values = {
        {"--bundle", &options.bundle_path},
        {"--password-file", &options.password_path},
        {"--server-certificate", &options.server_certificate_path},
        {"--connect", &connect},
        {"--server-name", &options.endpoint.server_name},
        {"--path", &options.endpoint.request_path}};
    for (int i = 1; i < argc; i += 2) {
        auto found = values.find(argv[i]);
        if (found == values.end() || i + 1 >= argc) {
            std::fprintf(stderr, "unknown option or option without a value: %s\n", argv[i]);
            return std::nullopt;
        }
        *found->second = argv[i + 1];
    }
    if (options.bundle_path.empty() || options.password_path.empty() ||
        options.server_certificate_path.empty() ||
        !SplitAddressAndPort(connect, options.endpoint)) {
        std::fprintf(stderr,
                     "usage: %s --bundle PATH --password-file PATH --server-certificate PATH "
                     "--connect ADDRESS:PORT [--server-name NAME] [--path /]\n",
                     argv[0]);
        return std::nullopt;
    }
    if (options.endpoint.request_path.empty() || options.endpoint.request_path[0] != '/' ||
        options.endpoint.request_path.find_first_of("\r\n ") != std::string::npos) {
        std::fprintf(stderr, "the request path must start with '/' and hold no blanks\n");
        return std::nullopt;
    }
    return options;
}

// The first line of `password_path`, without its line end: the bundle
// password is kept in a private file, never on a command line.
std::optional<std::string> ReadPasswordFile(const std::string& password_path, std::string& error) {
    std::ifstream in(password_path);
    std::string password;
    if (!in || !std::getline(in, password)) {
        error = "cannot read the bundle password from " + password_path;
        return std::nullopt;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// The download writes the certificate to the file and hands back the same
// bytes in a host support block: the certificate text the agent trusts.
std::optional<std::string> FetchServerCertificate(const std::string& path) {
    std::uint8_t* block = nullptr;
    std::uint32_t length = 0;
    const std::int32_t result = HXKRVEKServerCertRetrieve(&block, &length, path.c_str());
    platform::HostBlockPtr<std::uint8_t> owner(block);
    if (result != kDownloadOk) {
        std::fprintf(stderr, "fetching the server certificate over IPMI failed: result %d\n",
                     result);
        return std::nullopt;
    }
    std::printf("server certificate: %u bytes fetched over IPMI into %s\n", length, path.c_str());
    return std::string(reinterpret_cast<const char*>(owner.get()), length);
}

int Run(const AgentOptions& options) {
    const std::optional<std::string> server_certificate =
        FetchServerCertificate(options.server_certificate_path);
    if (!server_certificate) return 1;
    std::string error;
    std::optional<std::string> password = ReadPasswordFile(options.password_path, error);
    std::optional<BundleCredentials> credentials;
    if (password) credentials = status::OpenBundle(options.bundle_path, *password, error);
    if (!credentials) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const MutualTlsOutcome outcome = status::RequestOverMutualTls(
        options.endpoint, *server_certificate, *credentials, kRequestTimeLimit);
    if (outcome.result != MutualTlsResult::kAccepted) {
        std::fprintf(stderr, "%s\n", outcome.error.c_str());
        return 1;
    }
    const ControllerEndpoint& endpoint = options.endpoint;
    std::printf("connected to %s:%u, server verified as %s\n", endpoint.address.c_str(),
                static_cast<unsigned>(endpoint.port),
                (endpoint.server_name.empty() ? endpoint.address : endpoint.server_name).c_str());
    std::printf("protocol: %s\ncipher: %s\nanswer: %s\n%s", outcome.protocol.c_str(),
                outcome.cipher.c_str(), outcome.status_line.c_str(), outcome.body.c_str());
    const bool accepted = outcome.status_line.rfind("HTTP/1.1 200", 0) == 0 ||
                          outcome.status_line.rfind("HTTP/1.0 200", 0) == 0;
    if (!accepted) std::fprintf(stderr, "the controller did not answer 200\n");
    return accepted ? 0 : 1;
}

}  // namespace
}  // namespace vek::agent

int main(int argc, char** argv) {
    std::optional<vek::agent::AgentOptions> options = vek::agent::ParseOptions(argc, argv);
    if (!options) return 2;
    return vek::agent::Run(*options);
}
