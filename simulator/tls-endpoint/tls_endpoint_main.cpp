// The simulated controller's TLS endpoint: a small HTTPS responder on a free
// loopback port. At start it makes a fresh server key and certificate and
// writes the certificate where the certificate module serves its download;
// it then answers one connection at a time, and only a client that presents
// the certificate the module last stored gets "200 OK". Trust is decided at
// every handshake from the stored file, so a new store takes effect with the
// next connection and there is no reload to race with.
//
//   vek_tls_endpoint --server-certificate PATH --client-certificate PATH
//                    --port-file PATH [--host-name NAME] [--watch-pid PID]
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include "../module/certificate_store.h"
#include "openssl_owners.h"
#include "pinned_client.h"
#include "server_identity.h"
#include "vek/descriptor.h"

namespace vek::sim {
namespace {

constexpr int kPollMilliseconds = 200;        // how soon a stop or a gone simulator is noticed
constexpr int kConnectionTimeoutSeconds = 5;  // a silent client cannot hold the endpoint
constexpr std::size_t kMaxRequestBytes = 8192;

volatile std::sig_atomic_t g_stop_requested = 0;

void RequestStop(int /*signal_number*/) {
    g_stop_requested = 1;
}

struct EndpointOptions {
    std::string server_certificate_path;
    std::string client_certificate_path;
    std::string port_file_path;
    std::string host_name = "bmc.vek-sim.test";
    pid_t watched_pid = 0;
};

void Log(const std::string& text) {
    std::fprintf(stderr, "tls endpoint: %s\n", text.c_str());
}

// The name goes into the certificate's subjectAltName list, so it stays a plain DNS name.
bool IsPlainHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
    });
}

std::optional<EndpointOptions> ParseOptions(int argc, char** argv) {
    EndpointOptions options;
    const std::map<std::string, std::string*> paths = {
        {"--server-certificate", &options.server_certificate_path},
        {"--client-certificate", &options.client_certificate_path},
        {"--port-file", &options.port_file_path},
        {"--host-name", &options.host_name}};
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            Log("option without a value: " + name);
            return std::nullopt;
        }
        const std::string value = argv[i + 1];
        if (name == "--watch-pid") {
            char* end = nullptr;
            const long pid = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || pid <= 0) {
                Log("not a process id: " + value);
                return std::nullopt;
            }
            options.watched_pid = static_cast<pid_t>(pid);
        } else if (auto found = paths.find(name); found != paths.end()) {
            *found->second = value;
        } else {
            Log("unknown option: " + name);
            return std::nullopt;
        }
    }
    if (options.server_certificate_path.empty() || options.client_certificate_path.empty() ||
        options.port_file_path.empty()) {
        Log("--server-certificate, --client-certificate and --port-file are required");
        return std::nullopt;
    }
    if (!IsPlainHostName(options.host_name)) {
        Log("not a plain host name: " + options.host_name);
        return std::nullopt;
    }
    return options;
}

using vek::Descriptor;

// Listens on 127.0.0.1 on a port the kernel picks; 0 on failure.
std::uint16_t ListenOnLoopback(const Descriptor& listener) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Log(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
        return 0;
    }
    return ntohs(address.sin_port);
}

SslContextPtr MakeServerContext(const ServerIdentity& identity, const std::string& stored_path) {
    SslContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context.get(), identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        Log("cannot set up TLS: " + OpenSslErrors());
        return nullptr;
    }
    // Every handshake is a full one, so that the client certificate is
    // checked against the stored file each time. A resumed session would skip
    // that check, and OpenSSL refuses to resume one that verified a client
    // without a session id context anyway (alert 80 to the client's second
    // request). No tickets, stateless or stateful, and no session cache.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set_num_tickets(context.get(), 0) != 1) {
        Log("cannot turn TLS 1.3 session tickets off: " + OpenSslErrors());
        return nullptr;
    }
    RequirePinnedClient(context.get(), stored_path);
    return context;
}

std::string ClientSubject(SSL* connection) {
    X509Ptr client(SSL_get1_peer_certificate(connection));
    if (!client) return "(none)";
    char text[256] = "";
    X509_NAME_oneline(X509_get_subject_name(client.get()), text, sizeof text);
    return text;
}

// Reads the request head (up to the blank line) and answers it. Any method
// and path get the same short answer: the endpoint shows that the client was
// let in, nothing more.
void AnswerRequest(SSL* connection) {
    std::string request;
    char block[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
        const int n = SSL_read(connection, block, sizeof block);
        if (n <= 0) {
            Log("connection ended before a whole request: " + OpenSslErrors());
            return;
        }
        request.append(block, static_cast<std::size_t>(n));
    }
    const std::string body = "mutual TLS accepted for " + ClientSubject(connection) + "\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (SSL_write(connection, answer.data(), static_cast<int>(answer.size())) <= 0) {
        Log("cannot send the answer: " + OpenSslErrors());
        return;
    }
    // A close_notify is polite; a client that has already gone does not matter.
    SSL_shutdown(connection);
}

void Serve(SSL_CTX* context, int client_fd) {
    Descriptor client(client_fd);
    const timeval timeout{kConnectionTimeoutSeconds, 0};
    // Without the limits a stalled client only delays the next one; ignored on failure.
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SslPtr connection(SSL_new(context));
    if (!connection || SSL_set_fd(connection.get(), client.get()) != 1) {
        Log("cannot start a TLS connection: " + OpenSslErrors());
        return;
    }
    if (SSL_accept(connection.get()) != 1) {
        Log("handshake failed: " + OpenSslErrors());
        return;
    }
    AnswerRequest(connection.get());
    ERR_clear_error();
}

// Gone, or ended and waiting to be reaped by a parent that does not.
bool WatchedProcessGone(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    // The state follows the command name, which is in parentheses.
    const std::size_t name_end = fields.rfind(')');
    return name_end != std::string::npos && name_end + 2 < fields.size() &&
           fields[name_end + 2] == 'Z';
}

int Run(const EndpointOptions& options) {
    std::string error;
    std::optional<ServerIdentity> identity = MakeServerIdentity(options.host_name, error);
    if (!identity) {
        Log(error);
        return 1;
    }
    SslContextPtr context = MakeServerContext(*identity, options.client_certificate_path);
    if (!context) return 1;
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        Log(std::string("socket: ") + std::strerror(errno));
        return 1;
    }
    const std::uint16_t port = ListenOnLoopback(listener);
    if (port == 0) return 1;
    // The certificate is in place before the port is announced: whoever waits
    // for the port file can download it at once.
    if (!StoreAtomically(options.server_certificate_path, identity->certificate_pem, error) ||
        !StoreAtomically(options.port_file_path, std::to_string(port) + "\n", error)) {
        Log(error);
        return 1;
    }
    Log("listening on 127.0.0.1:" + std::to_string(port) + " as " + options.host_name);

    while (!g_stop_requested && !WatchedProcessGone(options.watched_pid)) {
        pollfd waiting{listener.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kPollMilliseconds);
        if (ready < 0 && errno != EINTR) {
            Log(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (ready <= 0) continue;
        const int client_fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client_fd < 0) continue;  // the client gave up already; wait for the next
        Serve(context.get(), client_fd);
    }
    Log("stopped");
    return 0;
}

}  // namespace
}  // namespace vek::sim

int main(int argc, char** argv) {
    using namespace vek::sim;
    std::optional<EndpointOptions> options = ParseOptions(argc, argv);
    if (!options) return 2;
    struct sigaction stop {};
    stop.sa_handler = &RequestStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    // A client that resets the connection must not end the endpoint.
    std::signal(SIGPIPE, SIG_IGN);
    return Run(*options);
}
