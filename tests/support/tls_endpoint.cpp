#include "support/tls_endpoint.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VEK_TLS_ENDPOINT_PATH
#error "VEK_TLS_ENDPOINT_PATH must name the vek_tls_endpoint program"
#endif

namespace vek::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool Reaped(pid_t pid, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

TlsEndpoint::TlsEndpoint(const SimulatedController& controller) {
    const fs::path directory = controller.password_file().parent_path();
    port_file_ = directory / "tls_endpoint.port";
    log_path_ = directory / "tls_endpoint.log";
    fs::remove(port_file_);

    std::vector<std::string> arguments = {VEK_TLS_ENDPOINT_PATH,
                                          "--server-certificate",
                                          controller.server_certificate_path().string(),
                                          "--client-certificate",
                                          controller.stored_certificate_path().string(),
                                          "--port-file",
                                          port_file_.string(),
                                          "--host-name",
                                          kHostName};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0)
        throw std::runtime_error("open " + log_path_.string() + ": " + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log_fd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Do not outlive a test process that dies without running its destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(126);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        ::dup2(log_fd, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    pid_ = pid;

    // The endpoint writes the port file only after its certificate is in
    // place and it listens.
    const auto deadline = Clock::now() + kStartWait;
    while (Clock::now() < deadline) {
        const std::string port_text = ReadWhole(port_file_);
        if (!port_text.empty() && port_text.back() == '\n') {
            port_ = static_cast<std::uint16_t>(std::stoul(port_text));
            return;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    throw std::runtime_error("TLS endpoint did not start:\n" + Log());
}

TlsEndpoint::~TlsEndpoint() {
    Stop();
}

void TlsEndpoint::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!Reaped(pid_, kStopWait)) {
        ::kill(pid_, SIGKILL);
        Reaped(pid_, kStopWait);
    }
    pid_ = -1;
}

std::string TlsEndpoint::Url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string TlsEndpoint::Log() const {
    return ReadWhole(log_path_);
}

}  // namespace vek::test
