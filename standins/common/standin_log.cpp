/*
 * Formats a log line into fixed stack buffers and sends it as one datagram over a socket opened
 * and closed for that line. VLog builds the text, puts the header before it, hands both to Send
 * and then makes the optional debug copy. The destination path outlives a call, so a mutex guards
 * it against SetSocketPath running in another thread.
 */
#include "standin_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace standin_log {
namespace {

constexpr const char* kDefaultSocketPath = "/dev/log";
constexpr size_t kMaxTextLength = 480;

// Built on first use, so a log call from another file's static initializer finds it ready.
std::mutex& SocketPathLock() {
    static std::mutex lock;
    return lock;
}

std::string& SocketPath() {
    static std::string path = kDefaultSocketPath;
    return path;
}

bool DebugCopyWanted() {
    const char* debug = std::getenv("VEKCERTPROV_DEBUG");
    return debug != nullptr && debug[0] != '\0' && std::strcmp(debug, "0") != 0;
}

// RFC 3164 header; month names in English whatever the locale, as syslogd expects.
int FormatHeader(char* buffer, size_t size, const char* ident, int priority) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // The mask drops any facility in the priority, so LOG_ERR (3) goes out as 24 | 3, "<27>".
    return std::snprintf(
        buffer, size, "<%d>%s %2d %02d:%02d:%02d %s[%d]: ", LOG_DAEMON | (priority & LOG_PRIMASK),
        kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ident,
        static_cast<int>(::getpid()));
}

void Send(const char* datagram, size_t length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    {
        std::lock_guard<std::mutex> guard(SocketPathLock());
        const std::string& path = SocketPath();
        // The terminating zero needs room too: with Linux's 108-byte sun_path, 107 characters fit
        // and a longer path drops the line.
        if (path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    }
    const int socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) return;
    // A log line is not worth stalling the caller: a full receiver drops it.
    (void)::sendto(socket_fd, datagram, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(socket_fd);
}

}  // namespace

void VLog(const char* ident, int priority, const char* format, va_list arguments) {
    const int saved_errno = errno;
    char text[kMaxTextLength];
    // Text beyond 479 bytes is cut.
    std::vsnprintf(text, sizeof text, format, arguments);
    char datagram[kMaxTextLength + 128];
    const int header_length = FormatHeader(datagram, sizeof datagram, ident, priority);
    // A header cut short by a long ident is not sent; the debug copy below is still made.
    if (header_length > 0 && static_cast<size_t>(header_length) < sizeof datagram) {
        const int length =
            std::snprintf(datagram + header_length,
                          sizeof datagram - static_cast<size_t>(header_length), "%s", text);
        if (length >= 0) {
            Send(datagram, std::strlen(datagram));
        }
    }
    if (DebugCopyWanted()) std::fprintf(stderr, "%s: %s\n", ident, text);
    errno = saved_errno;
}

std::string ErrnoText(int error) {
    const char* name = ::strerrorname_np(error);
    std::string text = name != nullptr ? name : "errno " + std::to_string(error);
    char description[128];
    // The GNU strerror_r may return a fixed string and leave the buffer unfilled, so its return
    // value is what gets appended.
    text.append(" (").append(::strerror_r(error, description, sizeof description)).append(")");
    return text;
}

void SetSocketPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(SocketPathLock());
    SocketPath() = path;
}

}  // namespace standin_log
