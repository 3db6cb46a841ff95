// A syslog receiver for the stand-ins' tests: a Unix datagram socket of the
// test's own, which the library's log is pointed at while the receiver lives.
// A thread drains it, so that no line is dropped for a full queue.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "standin_log.h"

namespace standin_log::testing {

struct LogLine {
    int priority = -1;  // facility and severity, as in "<PRI>"
    std::string ident;
    int pid = 0;
    std::string text;
};

namespace detail {

inline bool AllDigits(const std::string& text, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t at = from; at < to; ++at)
        if (!std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    return true;
}

// "Mmm dd hh:mm:ss " at `at`, as syslog(3) writes the time stamp.
inline bool IsTimeStamp(const std::string& text, std::size_t at) {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (text.size() < at + 16) return false;
    bool month = false;
    for (std::size_t index = 0; index < 12; ++index)
        month = month || text.compare(at, 3, kMonths + 3 * index, 3) == 0;
    const char day = text[at + 4];
    return month && text[at + 3] == ' ' && (day == ' ' || (day >= '1' && day <= '3')) &&
           AllDigits(text, at + 5, at + 6) && text[at + 6] == ' ' &&
           AllDigits(text, at + 7, at + 9) && text[at + 9] == ':' &&
           AllDigits(text, at + 10, at + 12) && text[at + 12] == ':' &&
           AllDigits(text, at + 13, at + 15) && text[at + 15] == ' ';
}

// One datagram as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT",
// the text on one line. Anything else is kept whole as the text. (Written by
// hand: <regex> costs each test file that includes this about ten seconds to
// compile under the sanitizers.)
inline LogLine ParseDatagram(const std::string& raw) {
    LogLine line;
    line.text = raw;
    const std::size_t priority_end = raw.find('>');
    if (raw.empty() || raw[0] != '<' || priority_end == std::string::npos ||
        !AllDigits(raw, 1, priority_end))
        return line;
    const std::size_t ident = priority_end + 1 + 16;
    if (!IsTimeStamp(raw, priority_end + 1)) return line;
    const std::size_t open = raw.find_first_of("[ ", ident);
    if (open == std::string::npos || open == ident || raw[open] != '[') return line;
    const std::size_t close = raw.find(']', open + 1);
    if (close == std::string::npos || !AllDigits(raw, open + 1, close) ||
        raw.compare(close + 1, 2, ": ") != 0)
        return line;
    const std::string text = raw.substr(close + 3);
    if (text.find_first_of("\r\n") != std::string::npos) return line;
    line.priority = std::stoi(raw.substr(1, priority_end - 1));
    line.ident = raw.substr(ident, open - ident);
    line.pid = std::stoi(raw.substr(open + 1, close - open - 1));
    line.text = text;
    return line;
}

}  // namespace detail

class LogReceiver {
  public:
    LogReceiver() {
        // Below /tmp: a socket path must fit in 108 bytes, which a build tree may not.
        char directory[] = "/tmp/standin-log.XXXXXX";
        if (::mkdtemp(directory) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory_ = directory;
        path_ = directory_ + "/log";
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        if (socket_ < 0 ||
            ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path_);
        }
        reader_ = std::thread([this] { Drain(); });
        SetSocketPath(path_);
    }
    ~LogReceiver() {
        SetSocketPath("/dev/log");
        stop_ = true;
        reader_.join();
        ::close(socket_);
        ::unlink(path_.c_str());
        ::rmdir(directory_.c_str());
    }
    LogReceiver(const LogReceiver&) = delete;
    LogReceiver& operator=(const LogReceiver&) = delete;

    // Every datagram received so far, parsed; one that is not RFC 3164 has priority -1
    // and its whole text in `text`.
    std::vector<LogLine> Lines() {
        // A line is queued before the library's call returns, so reading what
        // is pending now sees every line logged so far.
        std::lock_guard<std::mutex> guard(lock_);
        ReadPending();
        return lines_;
    }

    std::vector<std::string> Texts(const std::string& ident) {
        std::vector<std::string> texts;
        for (const LogLine& line : Lines())
            if (line.ident == ident) texts.push_back(line.text);
        return texts;
    }

  private:
    void Drain() {
        while (!stop_) {
            pollfd ready{socket_, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            std::lock_guard<std::mutex> guard(lock_);
            ReadPending();
        }
    }

    // Called with lock_ held.
    void ReadPending() {
        char datagram[2048];
        for (;;) {
            const ssize_t length = ::recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT);
            if (length <= 0) return;
            lines_.push_back(
                detail::ParseDatagram(std::string(datagram, static_cast<size_t>(length))));
        }
    }

    std::string directory_;
    std::string path_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex lock_;
    std::vector<LogLine> lines_;
};

}  // namespace standin_log::testing
