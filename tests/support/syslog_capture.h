// A syslog receiver for tests: a Unix datagram socket of the test that a
// program run in a private mount namespace reaches as /dev/log, so what the
// program logged is read back as a real syslog daemon would receive it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/process_runner.h"

namespace vek::test {

// One received message, split as syslog(3) formats it:
// "<priority>timestamp ident[pid]: message".
struct SyslogLine {
    int facility = -1;
    int severity = -1;
    std::string ident;
    std::string message;
    std::string raw;
};

// Parses one datagram; a datagram it cannot split keeps only `raw`.
SyslogLine ParseSyslogDatagram(const std::string& datagram);

class SyslogReceiver {
  public:
    // Binds a datagram socket in `directory` (or below /tmp when that path is
    // too long for a socket address) and receives until destroyed.
    explicit SyslogReceiver(const std::string& directory);
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    const std::string& socket_path() const { return socket_path_; }

    // Every message received so far, in order of arrival. A sender has handed
    // its message to the socket when its syslog(3) call returns, so after the
    // program has ended this holds all of them.
    std::vector<SyslogLine> Lines();
    // Forgets the messages received so far.
    void Clear();

  private:
    void Receive();
    void DrainAvailable();

    std::string socket_directory_;  // made by us, removed again; empty if not
    std::string socket_path_;
    int socket_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<SyslogLine> lines_;
    std::thread thread_;
};

// Why programs cannot be run with a private /dev/log here (not root, or no
// private mount namespace allowed), or empty when they can.
std::string PrivateDevLogUnavailable(const std::string& scratch_directory);

// Runs `argv` in a private mount namespace whose /dev is a fresh tmpfs holding
// only null, zero, random and urandom and `log`, the receiver's socket: the
// program finds no other device, whether or not the host has a /dev/log or
// IPMI device of its own. Standard output and error are the program's own.
ProcessResult RunWithPrivateDevLog(const SyslogReceiver& receiver,
                                   const std::vector<std::string>& argv,
                                   const ProcessOptions& options);

}  // namespace vek::test
