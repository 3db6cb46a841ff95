// A management controller for tests: OpenIPMI's ipmi_sim with the certificate
// command module, on a loopback UDP port of its own, reached over LAN 2.0.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "vek/descriptor.h"

namespace vek::test {

// Faults the controller injects. They are written to its fault file, which the
// module reads afresh on every certificate command.
struct ControllerFaults {
    // Answer every certificate command with this code (0xC1 or 0x03: unsupported).
    std::optional<std::uint8_t> unsupported_code;
    // Refuse an upload chunk at this offset with upload_refuse_code.
    std::optional<std::uint16_t> upload_refuse_offset;
    std::uint8_t upload_refuse_code = 0xD4;
    // Refuse a download request at this offset with download_refuse_code.
    std::optional<std::uint16_t> download_refuse_offset;
    std::uint8_t download_refuse_code = 0xD4;
    // Answer busy (0xC0) to this many certificate commands, counted from the
    // moment the module first sees this fault file content.
    unsigned busy_count = 0;
    // Hold every certificate command answer back by this many milliseconds.
    unsigned delay_ms = 0;
    // With delay_ms: hold back only upload chunks at offsets first to last
    // (both included), nothing else.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> delay_offsets;
    // Send no answer to any certificate command (sessions still open).
    bool answer_nothing = false;
    // Store any complete upload as it is, without checking it (the probe too).
    bool store_anything = false;
    // Store a complete upload, but answer its last chunk without a
    // completion code, as if that answer were lost.
    bool lose_final_answer = false;
};

// An upload chunk as the module saw it (one line of its log each).
struct UploadChunkSeen {
    std::uint16_t offset = 0;
    std::uint8_t completion_code = 0;
    bool repeat = false;  // the last accepted chunk again, answered as before
};

// The outcome of one ipmitool raw command.
struct RawCommandResult {
    bool exchanged = false;  // the controller answered; completion_code is valid
    std::uint8_t completion_code = 0;
    std::vector<std::uint8_t> data;  // response bytes after the completion code (only when 0)
    std::string output;              // ipmitool's output, for failure messages
};

class SimulatedController {
  public:
    // Writes the simulator's configuration below `directory`/controller and
    // starts it on a free loopback port; throws std::runtime_error if it does
    // not come up.
    explicit SimulatedController(const std::filesystem::path& directory);
    ~SimulatedController();  // stops the simulator
    SimulatedController(const SimulatedController&) = delete;
    SimulatedController& operator=(const SimulatedController&) = delete;

    // SIGTERM by PID, then wait for it; idempotent.
    void Stop();
    // A controller reset to its factory settings: stopped, the stored client
    // certificate forgotten, and started again on a fresh port (ask
    // LibraryEnvironment() again). Throws as the constructor does.
    void RestartWithEmptyStore();
    bool running() const { return pid_ > 0; }

    std::uint16_t port() const { return port_; }
    const std::string& admin_user() const { return admin_user_; }
    // The admin password lives only in this 0600 file (and in the simulator's
    // own 0600 configuration).
    const std::filesystem::path& password_file() const { return password_file_; }
    // Where the module stores an accepted client certificate.
    const std::filesystem::path& stored_certificate_path() const {
        return stored_certificate_path_;
    }
    // What the module serves for download (read afresh on every request).
    const std::filesystem::path& server_certificate_path() const {
        return server_certificate_path_;
    }
    const std::filesystem::path& fault_file_path() const { return fault_file_path_; }
    const std::filesystem::path& log_path() const { return log_path_; }

    // Replace the fault file atomically; ClearFaults removes it.
    void WriteFaults(const ControllerFaults& faults) const;
    void ClearFaults() const;
    // Replace the certificate served for download.
    void ServeServerCertificate(std::string_view bytes) const;
    // The stored client certificate, or nothing when none was stored.
    std::optional<std::string> StoredCertificate() const;
    // Simulator output so far, for failure messages.
    std::string Log() const;
    // Every upload chunk the module has answered so far, in order.
    std::vector<UploadChunkSeen> UploadChunksSeen() const;
    // Waits until the module has answered at least `count` upload chunks;
    // false when `limit` passed first.
    bool WaitForUploadChunks(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until the simulator's output holds `fragment` (for example the
    // module's "holding the answer back", said as a delay begins); false when
    // `limit` passed first.
    bool WaitForLogLine(const std::string& fragment, std::chrono::milliseconds limit) const;

    // Settings of the IPMI command library for LAN 2.0 to this controller.
    std::map<std::string, std::string> LibraryEnvironment() const;

    // ipmitool and its connection arguments, up to and excluding the command
    // ("raw ..."); the password is passed as a file.
    std::vector<std::string> IpmitoolArguments() const;
    // ipmitool raw 0x30 0xdb <data...>
    RawCommandResult SendCertificateCommand(const std::vector<std::uint8_t>& data) const;
    // Uploads `text` in chunks of 25 bytes through ipmitool; stops at the first
    // chunk that is not accepted and returns that answer (else the last one).
    RawCommandResult UploadWithIpmitool(std::string_view text) const;
    // Downloads the served certificate in chunks of 27 bytes through ipmitool.
    // On a refused or failed request returns nothing and, if given, fills `failure`.
    std::optional<std::string> DownloadWithIpmitool(RawCommandResult* failure = nullptr) const;

    // Request data of the certificate command (after network function and command).
    static std::vector<std::uint8_t> UploadRequest(std::uint16_t total_length, std::uint16_t offset,
                                                   std::string_view chunk);
    static std::vector<std::uint8_t> DownloadRequest(std::uint16_t offset,
                                                     std::uint16_t asked_length = 27);

  private:
    void Start();
    bool StartOnce(std::string& failure);
    void WriteConfiguration() const;
    void ReleasePortLock();

    std::filesystem::path directory_;
    std::filesystem::path lan_config_path_;
    std::filesystem::path emu_command_path_;
    std::filesystem::path password_file_;
    std::filesystem::path stored_certificate_path_;
    std::filesystem::path server_certificate_path_;
    std::filesystem::path fault_file_path_;
    std::filesystem::path log_path_;
    std::string admin_user_ = "vekadmin";
    std::string password_;
    std::uint16_t port_ = 0;
    vek::Descriptor port_lock_;
    pid_t pid_ = -1;
    unsigned start_count_ = 0;
    mutable unsigned fault_serial_ = 0;
};

}  // namespace vek::test
