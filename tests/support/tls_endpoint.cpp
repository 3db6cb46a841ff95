/*
 * Runs the endpoint program as a child process and learns its port through a file. The constructor
 * starts the child, then polls that file until the port is complete, the child exits or ten
 * seconds pass; Url() builds on the port found there. The child's pid doubles as state: -1 means
 * nothing is left to stop.
 */
#include "support/tls_endpoint.h"

#include "testkit/child_process.h"
#include "testkit/scratch_directory.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>

#ifndef VEK_TLS_ENDPOINT_PATH
#error "VEK_TLS_ENDPOINT_PATH must name the vek_tls_endpoint program"
#endif

namespace vek::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

TlsEndpoint::TlsEndpoint(const SimulatedController& controller) {
    const fs::path directory = controller.password_file().parent_path();
    port_file_ = directory / "tls_endpoint.port";
    log_path_ = directory / "tls_endpoint.log";
    // A port file left by an earlier endpoint in this directory would otherwise be taken at once
    // for the new one's.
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
    pid_ = StartHelperProgram(std::move(arguments), log_path_);

    // The endpoint writes the port file only after its certificate is in
    // place and it listens.
    const auto deadline = Clock::now() + kStartWait;
    while (Clock::now() < deadline) {
        const std::string port_text = ReadFile(port_file_);
        // The trailing newline marks a complete number; without this check a partly written 43817
        // could be read as 438.
        if (!port_text.empty() && port_text.back() == '\n') {
            port_ = static_cast<std::uint16_t>(std::stoul(port_text));
            return;
        }
        // This waitpid has already reaped the child, so the pid is cleared to keep Stop() from
        // acting on a number the system may reuse.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The destructor does not run when a constructor throws, so the child has to be stopped here.
    Stop();
    throw std::runtime_error("TLS endpoint did not start:\n" + Log());
}

TlsEndpoint::~TlsEndpoint() {
    Stop();
}

void TlsEndpoint::Stop() {
    if (pid_ <= 0) return;
    TerminateAndReap(pid_, kStopWait);
    pid_ = -1;
}

std::string TlsEndpoint::Url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string TlsEndpoint::Log() const {
    return ReadFile(log_path_);
}

}  // namespace vek::test
