#include "support/syslog_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>

#ifndef VEK_UNSHARE_PATH
#define VEK_UNSHARE_PATH "/usr/bin/unshare"
#endif

namespace vek::test {
namespace {

constexpr std::size_t kMaxDatagram = 8192;

// Mounts a tmpfs on the staging directory $1, binds the four devices and the
// socket $2 (as "log") into it and moves it onto /dev; then runs the rest of
// the arguments. Exit status 125 says that preparing /dev failed.
// Runs inside a new mount namespace whose mounts still propagate as before:
// first every mount that is touched is made private (all of them; inside a
// chroot, where "/" is no mount point, just /dev), so nothing reaches the
// host's mounts; then a tmpfs covers /dev with the four devices a run needs
// and the test's socket as /dev/log.
constexpr const char* kPrepareDevScript = R"(socket=$1; shift
mount --make-rprivate / 2>/dev/null || mount --make-rprivate /dev || exit 125
mount -t tmpfs -o mode=0755,size=64k vek-test-dev /dev || exit 125
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 &&
    mknod -m 666 /dev/random c 1 8 && mknod -m 666 /dev/urandom c 1 9 || exit 125
: > /dev/log && mount --bind "$socket" /dev/log || exit 125
exec "$@"
)";
constexpr int kPrepareFailed = 125;

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

SyslogLine ParseSyslogDatagram(const std::string& datagram) {
    // "<30>Dec 21 01:18:55 vekcertprov[123]: bundle written: etc/rceclient.p12"
    static const std::regex kFormat(
        R"(^<([0-9]+)>(?:[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} |\S+ )?)"
        R"(([^\[: ]+)(?:\[[0-9]+\])?: ([^]*)$)");
    SyslogLine line;
    line.raw = datagram;
    std::smatch match;
    if (!std::regex_match(datagram, match, kFormat)) return line;
    const int priority = std::atoi(match[1].str().c_str());
    line.facility = priority >> 3;
    line.severity = priority & 7;
    line.ident = match[2];
    line.message = match[3];
    while (!line.message.empty() && line.message.back() == '\n') line.message.pop_back();
    return line;
}

SyslogReceiver::SyslogReceiver(const std::string& directory) {
    socket_path_ = directory + "/log.socket";
    if (socket_path_.size() >= sizeof(sockaddr_un::sun_path)) {
        std::string temporary = "/tmp/vek-syslog.XXXXXX";
        if (mkdtemp(temporary.data()) == nullptr) throw std::runtime_error(Errno("mkdtemp"));
        socket_directory_ = temporary;
        socket_path_ = temporary + "/log.socket";
    }
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error(Errno("socket"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    unlink(socket_path_.c_str());
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string failure = Errno(("bind " + socket_path_).c_str());
        close(socket_);
        throw std::runtime_error(failure);
    }
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        close(socket_);
        throw std::runtime_error(Errno("pipe2"));
    }
    // The kernel queues only a few datagrams per socket (net.unix.max_dgram_qlen)
    // and then blocks the sender: receive all the time, not only at the end.
    thread_ = std::thread([this] { Receive(); });
}

SyslogReceiver::~SyslogReceiver() {
    const char stop = 's';
    ssize_t ignored = write(stop_pipe_[1], &stop, 1);
    (void)ignored;
    thread_.join();
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    close(socket_);
    unlink(socket_path_.c_str());
    if (!socket_directory_.empty()) rmdir(socket_directory_.c_str());
}

void SyslogReceiver::Receive() {
    for (;;) {
        pollfd watched[2] = {{socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        if (watched[0].revents != 0) DrainAvailable();
    }
}

void SyslogReceiver::DrainAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    char buffer[kMaxDatagram];
    for (;;) {
        const ssize_t received = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0) return;
        lines_.push_back(ParseSyslogDatagram(std::string(buffer, static_cast<size_t>(received))));
    }
}

std::vector<SyslogLine> SyslogReceiver::Lines() {
    DrainAvailable();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void SyslogReceiver::Clear() {
    DrainAvailable();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string PrivateDevLogUnavailable(const std::string& scratch_directory) {
    if (geteuid() != 0) return "needs root to mount a private /dev";
    try {
        SyslogReceiver receiver(scratch_directory);
        const ProcessResult result =
            RunWithPrivateDevLog(receiver, {"/bin/true"}, ProcessOptions{});
        if (result.exit_status == 0) return "";
        return "no private mount namespace (exit status " + std::to_string(result.exit_status) +
               "): " + result.standard_error;
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

ProcessResult RunWithPrivateDevLog(const SyslogReceiver& receiver,
                                   const std::vector<std::string>& argv,
                                   const ProcessOptions& options) {
    // "--propagation private" would fail where "/" is no mount point (a
    // chroot); the script makes the mounts private itself.
    std::vector<std::string> wrapped = {VEK_UNSHARE_PATH,  "--mount", "--propagation",
                                        "unchanged",       "/bin/sh", "-c",
                                        kPrepareDevScript, "sh",      receiver.socket_path()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    ProcessResult result = RunProcess(wrapped, options);
    if (result.exit_status == kPrepareFailed) {
        throw std::runtime_error("preparing the private /dev failed: " + result.standard_error);
    }
    return result;
}

}  // namespace vek::test
