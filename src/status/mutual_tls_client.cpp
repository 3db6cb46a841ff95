/*
 * Sends one HTTP GET over mutual TLS and reports whether the server let the client certificate
 * through. The deadline is fixed once, and connecting, handshake, write and reads wait against it
 * with a non-blocking socket and poll. An OpenSSL callback stores a fatal alert in an object tied
 * to the connection; a failed step is then classified from the verification result, that alert and
 * the timeout flag. Acceptance needs at least one byte of answer, because a finished handshake
 * does not prove it under TLS 1.3.
 */
#include "status/mutual_tls_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/file_owner.h"

namespace vek::status {
namespace {

using Clock = std::chrono::steady_clock;
using SslContextPtr = std::unique_ptr<SSL_CTX, certificate::OpenSslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, certificate::OpenSslDeleter<SSL_free>>;
using AddressListPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;
using Socket = platform::Descriptor;
using vek::OpenSslErrors;

// Checked after each append: at 65536 bytes reading goes on, above that it stops, so at most one
// 4096-byte block more is held. Stopping here still counts as an answer.
constexpr std::size_t kMostAnswerBytes = std::size_t{64} * 1024;

std::string ErrnoWords(int error) {
    return std::strerror(error);
}

// Waits until `socket` is ready for `events` or the deadline passes; false
// on the deadline (errno ETIMEDOUT) or a failed poll.
bool WaitFor(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out afresh on each pass, so a signal does not restart the full wait. Less than a
        // millisecond left is cut to 0 and counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd wanted{socket, events, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        // Also true for POLLERR and POLLHUP, which poll reports unasked; the caller's next call on
        // the socket brings out the error.
        if (ready > 0) return true;
        // A poll time-out does not set errno, so 0 goes round again and the deadline check above
        // sets ETIMEDOUT.
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Holds a connected socket, or an invalid one with the kind of failure and its text. Test the
// socket first: `failure` is not reset on success.
struct Connection {
    Socket socket;
    MutualTlsResult failure = MutualTlsResult::kFailed;
    std::string error;
};

// A non-blocking connect to each address in turn, within the deadline.
Connection Connect(const ControllerEndpoint& endpoint, Clock::time_point deadline) {
    Connection connection;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const std::string where = endpoint.address + ":" + port;
    if (const int status = ::getaddrinfo(endpoint.address.c_str(), port.c_str(), &hints, &found)) {
        connection.failure = MutualTlsResult::kUnreachable;
        connection.error = "cannot resolve " + endpoint.address + ": " + ::gai_strerror(status);
        return connection;
    }
    const AddressListPtr addresses(found, &::freeaddrinfo);
    // Stands for the whole list unless a wait below fails; `error` keeps the text of the last
    // address tried.
    connection.failure = MutualTlsResult::kUnreachable;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket socket(::socket(address->ai_family,
                               address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                               address->ai_protocol));
        if (!socket.valid()) {
            connection.error = "socket: " + ErrnoWords(errno);
            continue;
        }
        int error = 0;
        if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // The deadline is shared by all addresses, so the list ends here: if the first one
                // stays silent for the full limit, no time is left for a second.
                if (!WaitFor(socket.get(), POLLOUT, deadline)) {
                    connection.failure = MutualTlsResult::kTimedOut;
                    connection.error = "cannot connect to " + where + ": " + ErrnoWords(errno);
                    return connection;
                }
                // Writable means only that the connect has ended. SO_ERROR tells how: 0 for
                // success, or a code such as ECONNREFUSED, which moves on to the next address.
                socklen_t length = sizeof error;
                if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
        if (error == 0) {
            connection.socket = std::move(socket);
            connection.error.clear();
            return connection;
        }
        connection.error = "cannot connect to " + where + ": " + ErrnoWords(error);
    }
    return connection;
}

// The fatal alert the controller sent, kept by the info callback.
struct AlertSeen {
    std::string received;
};

// OpenSSL packs the alert level in the high byte and the description in the low one: 0x022A is
// level 2, fatal, with description 42, bad certificate. Warnings are passed over, and the first
// fatal alert is the one kept.
void KeepReceivedAlert(const SSL* connection, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) == 0 || ((value >> 8) & 0xFF) != SSL3_AL_FATAL) return;
    auto* seen = static_cast<AlertSeen*>(SSL_get_app_data(connection));
    if (seen != nullptr && seen->received.empty())
        seen->received = SSL_alert_desc_string_long(value);
}

SslContextPtr MakeClientContext(const std::string& server_certificates_pem,
                                const BundleCredentials& credentials, std::string& error) {
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        error = "cannot set up TLS: " + OpenSslErrors();
        return nullptr;
    }
    // The fetched certificates are the only trust anchors: no default paths are loaded.
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    certificate::BioPtr text(BIO_new_mem_buf(server_certificates_pem.data(),
                                             static_cast<int>(server_certificates_pem.size())));
    int trusted = 0;
    // Takes PEM certificates until a read fails, so a text with three adds three anchors, and one
    // with none leaves `trusted` at 0.
    while (text) {
        certificate::X509Ptr server(PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr));
        if (!server) break;
        if (X509_STORE_add_cert(store, server.get()) == 1) ++trusted;
    }
    ERR_clear_error();  // the end of the text is queued as an error
    if (trusted == 0) {
        error = "the fetched server certificate is not a PEM certificate";
        return nullptr;
    }
    // The context takes its own references, so the credentials stay the caller's and can be
    // presented again.
    if (SSL_CTX_use_certificate(context.get(), credentials.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), credentials.key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        error = "cannot use the bundle's key and certificate: " + OpenSslErrors();
        return nullptr;
    }
    // On a client this makes a failed verification end the handshake; without it SSL_connect would
    // go on and only record the result.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_info_callback(context.get(), &KeepReceivedAlert);
    return context;
}

bool IsNumericAddress(const std::string& text) {
    addrinfo hints{};
    // Forbids a name lookup: an IPv4 or IPv6 literal succeeds without a query, and a host name
    // fails at once.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return false;
    ::freeaddrinfo(found);
    return true;
}

// The server must be the fetched certificate's holder and carry the name (or
// address) asked for.
bool ExpectServerIdentity(SSL* connection, const ControllerEndpoint& endpoint) {
    X509_VERIFY_PARAM* parameters = SSL_get0_param(connection);
    const std::string& name =
        endpoint.server_name.empty() ? endpoint.address : endpoint.server_name;
    // A literal address is matched against the certificate's IP entries, and no SNI is sent, since
    // SNI carries host names only.
    if (endpoint.server_name.empty() && IsNumericAddress(name))
        return X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) == 1;
    // A wildcard must fill its label: *.example.com can match, b*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), 0) == 1 &&
           SSL_set_tlsext_host_name(connection, name.c_str()) == 1;
}

// One step of the exchange (handshake, write, read) repeated while OpenSSL
// waits for the socket; the step's result, or 0 with `timed_out` set.
template <typename Step>
int WithinDeadline(SSL* connection, int socket, Clock::time_point deadline, bool& timed_out,
                   Step step) {
    for (;;) {
        const int result = step();
        if (result > 0) return result;
        // OpenSSL names the direction to wait for, as it need not follow from the step: a read may
        // need the socket writable, and a write may need it readable.
        const int reason = SSL_get_error(connection, result);
        short events = 0;
        if (reason == SSL_ERROR_WANT_READ) events = POLLIN;
        if (reason == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events == 0) return result;
        if (!WaitFor(socket, events, deadline)) {
            // A failed poll also gives 0 but leaves the flag false, so it is not reported as the
            // time limit.
            timed_out = errno == ETIMEDOUT;
            return 0;
        }
    }
}

// Why a step failed, from what the exchange showed, most telling first: the
// server not verified, the controller's alert, the deadline.
void Classify(SSL* connection, const AlertSeen& alert, bool timed_out, const char* step,
              MutualTlsOutcome& outcome) {
    // Stays X509_V_OK when no server certificate was judged yet, so an early failure falls through
    // to the tests below.
    const long verification = SSL_get_verify_result(connection);
    if (verification != X509_V_OK) {
        outcome.result = MutualTlsResult::kServerNotVerified;
        outcome.error = std::string(step) + ": " + OpenSslErrors() +
                        " (server certificate: " + X509_verify_cert_error_string(verification) +
                        ")";
        return;
    }
    if (!alert.received.empty()) {
        outcome.result = MutualTlsResult::kRefused;
        outcome.alert = alert.received;
        outcome.error =
            std::string(step) + ": the controller sent the TLS alert \"" + alert.received + "\"";
        ERR_clear_error();
        return;
    }
    if (timed_out) {
        outcome.result = MutualTlsResult::kTimedOut;
        outcome.error = std::string(step) + ": no answer within the time limit";
        ERR_clear_error();
        return;
    }
    outcome.result = MutualTlsResult::kFailed;
    // Peeking leaves the entry queued for OpenSslErrors to report; an empty queue means there is
    // no TLS error to quote.
    const unsigned long queued = ERR_peek_error();
    outcome.error =
        std::string(step) + ": " + (queued != 0 ? OpenSslErrors() : "the connection was closed");
}

}  // namespace

MutualTlsOutcome RequestOverMutualTls(const ControllerEndpoint& endpoint,
                                      const std::string& server_certificates_pem,
                                      const BundleCredentials& credentials,
                                      std::chrono::milliseconds time_limit) {
    const Clock::time_point deadline = Clock::now() + time_limit;
    MutualTlsOutcome outcome;
    // Built before connecting, so an unusable key or certificate costs no network traffic.
    SslContextPtr context = MakeClientContext(server_certificates_pem, credentials, outcome.error);
    if (!context) return outcome;
    Connection connected = Connect(endpoint, deadline);
    if (!connected.socket.valid()) {
        outcome.result = connected.failure;
        outcome.error = connected.error;
        return outcome;
    }
    const int socket = connected.socket.get();
    AlertSeen alert;
    // Declared after `connected` and `alert`, hence freed before both. SSL_set_fd does not take
    // over the socket; the descriptor still closes it.
    SslPtr connection(SSL_new(context.get()));
    if (!connection || SSL_set_fd(connection.get(), socket) != 1 ||
        !ExpectServerIdentity(connection.get(), endpoint)) {
        outcome.error = "cannot set up the TLS connection: " + OpenSslErrors();
        return outcome;
    }
    // Must come before the handshake: the callback finds `alert` through this pointer and drops
    // alerts while it is null.
    SSL_set_app_data(connection.get(), &alert);
    bool timed_out = false;
    if (WithinDeadline(connection.get(), socket, deadline, timed_out,
                       [&] { return SSL_connect(connection.get()); }) != 1) {
        Classify(connection.get(), alert, timed_out, "TLS handshake failed", outcome);
        return outcome;
    }

    const std::string host = endpoint.server_name.empty() ? endpoint.address : endpoint.server_name;
    const std::string request = "GET " + endpoint.request_path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n\r\n";
    // A repeated SSL_write needs the same buffer, so `request` must not change between tries.
    // Partial writes are not enabled, so a positive result means all of it was written.
    if (WithinDeadline(connection.get(), socket, deadline, timed_out, [&] {
            return SSL_write(connection.get(), request.data(), static_cast<int>(request.size()));
        }) <= 0) {
        // A controller that refused the certificate may have sent its alert
        // and closed before the request went out: the alert is still there
        // to be read.
        if (alert.received.empty() && !timed_out) {
            char ignored[256];
            // The bytes are thrown away; the read is made so that OpenSSL processes a waiting
            // alert and runs the callback.
            WithinDeadline(connection.get(), socket, deadline, timed_out,
                           [&] { return SSL_read(connection.get(), ignored, sizeof ignored); });
        }
        Classify(connection.get(), alert, timed_out, "sending the request failed", outcome);
        return outcome;
    }
    // With TLS 1.3 the server judges the client certificate after the
    // client's handshake has ended, so a refusal shows here, as an alert.
    std::string answer;
    char block[4096];
    for (;;) {
        const int n = WithinDeadline(connection.get(), socket, deadline, timed_out, [&] {
            return SSL_read(connection.get(), block, sizeof block);
        });
        if (n > 0) {
            answer.append(block, static_cast<std::size_t>(n));
            if (answer.size() > kMostAnswerBytes) break;
            continue;
        }
        // After a time-out the 0 comes from the wait, not from SSL_read, so SSL_get_error is not
        // asked. SSL_ERROR_NONE matches neither break and leads to Classify.
        const int reason = timed_out ? SSL_ERROR_NONE : SSL_get_error(connection.get(), n);
        if (reason == SSL_ERROR_ZERO_RETURN) break;  // the server closed after its answer
        // Bytes in hand make a bare close the end of the answer. A fatal alert gives SSL_ERROR_SSL
        // instead, so it is classified even after part of an answer.
        if (!answer.empty() && reason == SSL_ERROR_SYSCALL) break;  // closed without close_notify
        Classify(connection.get(), alert, timed_out, "the controller refused the request", outcome);
        return outcome;
    }
    ERR_clear_error();
    if (answer.empty()) {
        outcome.error = "the controller closed the connection without an answer";
        return outcome;
    }

    // The HTTP status plays no part: a 404 also shows that the TLS layer let the client
    // certificate through.
    outcome.result = MutualTlsResult::kAccepted;
    outcome.protocol = SSL_get_version(connection.get());
    outcome.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(connection.get()));
    const std::size_t line_end = answer.find("\r\n");
    // Without a line break `line_end` is npos, and the whole answer becomes the status line.
    outcome.status_line = answer.substr(0, line_end);
    const std::size_t head_end = answer.find("\r\n\r\n");
    // The 4 skips the blank line's two CRLF pairs: a head ending at offset 40 puts the body at 44.
    if (head_end != std::string::npos) outcome.body = answer.substr(head_end + 4);
    // Politeness only: the answer is complete whatever the shutdown says.
    SSL_shutdown(connection.get());
    ERR_clear_error();
    return outcome;
}

}  // namespace vek::status
