// The simulated controller's TLS endpoint for tests: vek_tls_endpoint beside
// a SimulatedController, presenting a fresh server certificate (which the
// controller then serves for download) and accepting only the client
// certificate the controller stored last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "simulator/testing/simulated_controller.h"

namespace vek::test {

class TlsEndpoint {
  public:
    // Starts the endpoint on a free loopback port and waits until it listens;
    // throws std::runtime_error if it does not come up. Declare it after the
    // controller, so that it stops first.
    explicit TlsEndpoint(const SimulatedController& controller);
    ~TlsEndpoint();
    TlsEndpoint(const TlsEndpoint&) = delete;
    TlsEndpoint& operator=(const TlsEndpoint&) = delete;

    std::uint16_t port() const { return port_; }
    // The name in the server certificate besides 127.0.0.1.
    static constexpr const char* kHostName = "bmc.vek-sim.test";
    // https://127.0.0.1:<port>/
    std::string Url() const;
    // The endpoint's output so far (every handshake's decision), for failure messages.
    std::string Log() const;

  private:
    void Stop();

    std::filesystem::path port_file_;
    std::filesystem::path log_path_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vek::test
