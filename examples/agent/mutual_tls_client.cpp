/*
 * Makes one HTTPS GET with a client certificate and returns the protocol, cipher, status line and
 * body. The TLS context is prepared first, then the TCP connection, and the expected server
 * identity is set before the handshake, which enforces it. The answer is then read until the
 * server closes or the size limit is passed, and split at its first line and first blank line. A
 * step that fails fills the error string and ends the request; the HTTP status itself is left for
 * the caller to judge.
 */
#include "mutual_tls_client.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/file_owner.h"

namespace vek::agent {
namespace {

constexpr int kSocketTimeoutSeconds = 10;  // a stalled controller cannot hang the agent
// Tested after a block is appended, so an answer can grow to 65536 + 4096 = 69632 bytes before
// reading stops. What was read by then is still returned as the answer.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} * 1024;

using SslContextPtr = std::unique_ptr<SSL_CTX, certificate::OpenSslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, certificate::OpenSslDeleter<SSL_free>>;

using Socket = platform::Descriptor;
using vek::OpenSslErrors;

std::optional<Socket> Connect(const ControllerEndpoint& endpoint, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric forms only, so no name lookup takes place and getaddrinfo cannot wait on a name
    // server.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    if (int status = ::getaddrinfo(endpoint.address.c_str(), port.c_str(), &hints, &found)) {
        error = "not a numeric address " + endpoint.address + ": " + ::gai_strerror(status);
        return std::nullopt;
    }
    // Frees the list on every way out. The first entry is the one used, and found points into this
    // list, so it must outlive the connect call below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    Socket socket(
        ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    if (socket.get() < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Set before connect because on Linux the send timeout also limits how long connect waits. The
    // limit applies to each wait, not to the request as a whole.
    const timeval timeout{kSocketTimeoutSeconds, 0};
    // Only bounds the waits; the request works without them, so failures are ignored.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket.get(), found->ai_addr, found->ai_addrlen) != 0) {
        error = "cannot connect to " + endpoint.address + ":" + port + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return socket;
}

SslContextPtr MakeClientContext(const std::string& server_certificate_path,
                                const BundleCredentials& credentials, std::string& error) {
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    // The fetched certificate is the only trust anchor: no default paths are loaded.
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(context.get(), server_certificate_path.c_str(), nullptr) !=
            1) {
        error = "cannot trust the server certificate " + server_certificate_path + ": " +
                OpenSslErrors();
        return nullptr;
    }
    // The context takes its own references, so the caller keeps ownership of the credentials. The
    // last call compares the two and catches a key that does not belong to the certificate before
    // any connection is made.
    if (SSL_CTX_use_certificate(context.get(), credentials.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), credentials.key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        error = "cannot use the bundle's key and certificate: " + OpenSslErrors();
        return nullptr;
    }
    // A client context does not verify by default: without this the handshake would go on even
    // with a server certificate that fails the check.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

// The server must be the fetched certificate's holder and carry the name (or
// address) the agent asked for.
bool ExpectServerIdentity(SSL* connection, const ControllerEndpoint& endpoint) {
    X509_VERIFY_PARAM* parameters = SSL_get0_param(connection);
    // Without a name the certificate must list the IP address itself. No server name is sent in
    // that case, as the TLS extension carries host names and not addresses.
    if (endpoint.server_name.empty())
        return X509_VERIFY_PARAM_set1_ip_asc(parameters, endpoint.address.c_str()) == 1;
    // Refuses patterns such as w*.example, while a whole-label *.example can still match.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(parameters, endpoint.server_name.c_str(), 0) == 1 &&
           SSL_set_tlsext_host_name(connection, endpoint.server_name.c_str()) == 1;
}

// The verification result is added only when it is an error, so a handshake that fails for another
// reason shows just the OpenSSL errors.
std::string FailureOf(SSL* connection, const char* step) {
    const long verification = SSL_get_verify_result(connection);
    std::string text = std::string(step) + ": " + OpenSslErrors();
    if (verification != X509_V_OK)
        text +=
            " (server certificate: " + std::string(X509_verify_cert_error_string(verification)) +
            ")";
    return text;
}

}  // namespace

std::optional<MutualTlsOutcome> RequestOverMutualTls(const ControllerEndpoint& endpoint,
                                                     const std::string& server_certificate_path,
                                                     const BundleCredentials& credentials,
                                                     std::string& error) {
    SslContextPtr context = MakeClientContext(server_certificate_path, credentials, error);
    if (!context) return std::nullopt;
    std::optional<Socket> socket = Connect(endpoint, error);
    if (!socket) return std::nullopt;
    // Declared after the context and the socket, so it is destroyed before them. SSL_set_fd does
    // not pass on ownership: the descriptor is still closed by its Socket.
    SslPtr connection(SSL_new(context.get()));
    if (!connection || SSL_set_fd(connection.get(), socket->get()) != 1 ||
        !ExpectServerIdentity(connection.get(), endpoint)) {
        error = "cannot set up the TLS connection: " + OpenSslErrors();
        return std::nullopt;
    }
    if (SSL_connect(connection.get()) != 1) {
        error = FailureOf(connection.get(), "TLS handshake failed");
        return std::nullopt;
    }

    const std::string host = endpoint.server_name.empty() ? endpoint.address : endpoint.server_name;
    // Connection: close asks the server to close after its answer. The read loop depends on that
    // to find the end, since it does not look at Content-Length.
    const std::string request = "GET " + endpoint.request_path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n\r\n";
    if (SSL_write(connection.get(), request.data(), static_cast<int>(request.size())) <= 0) {
        error = FailureOf(connection.get(), "sending the request failed");
        return std::nullopt;
    }
    // With TLS 1.3 the server judges the client certificate after the
    // client's handshake has ended, so a refusal shows here, as an alert.
    std::string answer;
    char block[4096];
    for (;;) {
        const int n = SSL_read(connection.get(), block, sizeof block);
        if (n > 0) {
            answer.append(block, static_cast<std::size_t>(n));
            if (answer.size() > kMaxAnswerBytes) break;
            continue;
        }
        // Must follow the failed read directly, as it looks at the return value, the connection
        // and the thread's error queue together. A receive timeout is neither of the two accepted
        // endings, so it fails the request even when part of an answer has arrived.
        const int reason = SSL_get_error(connection.get(), n);
        if (reason == SSL_ERROR_ZERO_RETURN) break;  // the server closed after its answer
        if (!answer.empty() && reason == SSL_ERROR_SYSCALL) break;  // closed without close_notify
        error = FailureOf(connection.get(), "the controller refused the request");
        return std::nullopt;
    }

    MutualTlsOutcome outcome;
    outcome.protocol = SSL_get_version(connection.get());
    outcome.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(connection.get()));
    // "HTTP/1.1 200 OK\r\n..." gives "HTTP/1.1 200 OK". If there is no line end, find returns npos
    // and substr takes the whole answer.
    const std::size_t line_end = answer.find("\r\n");
    outcome.status_line = answer.substr(0, line_end);
    const std::size_t head_end = answer.find("\r\n\r\n");
    // The 4 skips the blank-line marker itself. Without that marker the body stays empty, and the
    // bytes after it are passed on as received, with no decoding of a chunked body.
    if (head_end != std::string::npos) outcome.body = answer.substr(head_end + 4);
    // Politeness only: the answer is complete whatever the shutdown says.
    SSL_shutdown(connection.get());
    return outcome;
}

}  // namespace vek::agent
