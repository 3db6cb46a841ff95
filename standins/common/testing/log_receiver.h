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
#include <cstring>
#include <mutex>
#include <regex>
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
        static const std::regex kFormat(
            R"(^<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d ([^\[ ]+)\[(\d+)\]: (.*)$)");
        char datagram[2048];
        for (;;) {
            const ssize_t length = ::recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT);
            if (length <= 0) return;
            const std::string raw(datagram, static_cast<size_t>(length));
            LogLine line;
            std::smatch match;
            if (std::regex_match(raw, match, kFormat)) {
                line.priority = std::stoi(match[1]);
                line.ident = match[3];
                line.pid = std::stoi(match[4]);
                line.text = match[5];
            } else {
                line.text = raw;
            }
            lines_.push_back(line);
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
