#include "session.h"

#include <freeipmi/freeipmi.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace krvekkcs {
namespace {

// ipmi_sim, like some vendors' controllers, derives the RMCP+ session keys
// from the privilege of the Open Session request rather than of RAKP
// message 1; libfreeipmi does the same only with this workaround.
constexpr unsigned kLanWorkarounds = IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE;
constexpr unsigned kLanRetransmissionTimeoutMs = 1000;

struct ContextDeleter {
    void operator()(ipmi_ctx* context) const { ipmi_ctx_destroy(context); }
};
using ContextPtr = std::unique_ptr<ipmi_ctx, ContextDeleter>;

struct LocateDeleter {
    void operator()(ipmi_locate_ctx* context) const { ipmi_locate_ctx_destroy(context); }
};

// Errors after which the same command may get an answer when sent again.
bool IsTimeOut(int error) {
    switch (error) {
        case IPMI_ERR_SESSION_TIMEOUT:
        case IPMI_ERR_CONNECTION_TIMEOUT:
        case IPMI_ERR_DRIVER_TIMEOUT:
        case IPMI_ERR_MESSAGE_TIMEOUT:
        case IPMI_ERR_DRIVER_BUSY:
        case IPMI_ERR_BMC_BUSY:
            return true;
        default:
            return false;
    }
}

// Where the firmware (SMBIOS, ACPI, PCI) describes an interface of this
// type. libfreeipmi's own probing falls back to fixed default addresses,
// and polling KCS ports or writing to an I2C address where no BMC sits can
// hang or disturb another device, so the automatic choice uses only what
// the firmware reports.
std::optional<ipmi_locate_info> FirmwareDescribed(ipmi_interface_type_t type) {
    std::unique_ptr<ipmi_locate_ctx, LocateDeleter> locate(ipmi_locate_ctx_create());
    if (!locate) return std::nullopt;
    ipmi_locate_info info{};
    if (ipmi_locate_discover_device_info(locate.get(), type, &info) != 0) return std::nullopt;
    return info;
}

bool OpenLinuxDriver(ipmi_ctx_t context) {
    return ipmi_ctx_open_inband(context, IPMI_DEVICE_OPENIPMI, 0, 0, 0, nullptr, 0,
                                IPMI_FLAGS_DEFAULT) == 0;
}

bool OpenFirmwareKcs(ipmi_ctx_t context) {
    auto info = FirmwareDescribed(IPMI_INTERFACE_KCS);
    if (!info || info->address_space_id != IPMI_ADDRESS_SPACE_ID_SYSTEM_IO ||
        info->driver_address == 0 || info->driver_address > 0xFFFF) {
        return false;
    }
    return ipmi_ctx_open_inband(context, IPMI_DEVICE_KCS, 1,
                                static_cast<uint16_t>(info->driver_address), info->register_spacing,
                                nullptr, 0, IPMI_FLAGS_DEFAULT) == 0;
}

bool OpenFirmwareSsif(ipmi_ctx_t context) {
    auto info = FirmwareDescribed(IPMI_INTERFACE_SSIF);
    if (!info || info->driver_device[0] == '\0' || info->driver_address == 0 ||
        info->driver_address > 0xFF) {
        return false;
    }
    return ipmi_ctx_open_inband(context, IPMI_DEVICE_SSIF, 1,
                                static_cast<uint16_t>(info->driver_address), 0, info->driver_device,
                                0, IPMI_FLAGS_DEFAULT) == 0;
}

// Chosen explicitly by the administrator: libfreeipmi's full probing.
bool OpenProbedKcs(ipmi_ctx_t context) {
    return ipmi_ctx_open_inband(context, IPMI_DEVICE_KCS, 0, 0, 0, nullptr, 0,
                                IPMI_FLAGS_DEFAULT) == 0;
}

bool OpenProbedSsif(ipmi_ctx_t context) {
    return ipmi_ctx_open_inband(context, IPMI_DEVICE_SSIF, 0, 0, 0, nullptr, 0,
                                IPMI_FLAGS_DEFAULT) == 0;
}

using Opener = bool (*)(ipmi_ctx_t);

// Each try gets a fresh context, so that a failed open leaves nothing behind.
ContextPtr TryOpen(Opener opener) {
    ContextPtr context(ipmi_ctx_create());
    if (!context || !opener(context.get())) return nullptr;
    return context;
}

ContextPtr OpenInBand(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::OpenIpmi:
            return TryOpen(&OpenLinuxDriver);
        case InterfaceKind::Kcs:
            return TryOpen(&OpenProbedKcs);
        case InterfaceKind::Ssif:
            return TryOpen(&OpenProbedSsif);
        default:
            for (Opener opener : {&OpenLinuxDriver, &OpenFirmwareKcs, &OpenFirmwareSsif}) {
                if (ContextPtr context = TryOpen(opener)) return context;
            }
            return nullptr;
    }
}

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

Session::~Session() {
    Close();
}

void Session::Close() {
    if (context_ == nullptr) return;
    if (owner_ == getpid()) {
        ipmi_ctx_close(
            context_);  // ends the LAN session at the controller; nothing to do if that fails
        ipmi_ctx_destroy(context_);
    }
    context_ = nullptr;
}

Session::OpenResult Session::Open() {
    const auto settings = ReadSettingsFromEnvironment();
    if (!settings) return OpenResult::Failed;
    if (settings->interface_kind != InterfaceKind::Lan) {
        ContextPtr context = OpenInBand(settings->interface_kind);
        if (!context) return OpenResult::Failed;
        context_ = context.release();
        owner_ = getpid();
        return OpenResult::Opened;
    }

    const LanSettings& lan = settings->lan;
    std::string password;
    if (!lan.password_file.empty()) {
        auto from_file = ReadPasswordFile(lan.password_file);
        if (!from_file) return OpenResult::Failed;
        password.swap(*from_file);
    }
    ContextPtr context(ipmi_ctx_create());
    if (!context) {
        Wipe(password);
        return OpenResult::Failed;
    }
    // libfreeipmi refuses a retransmission time-out that is not below the session's.
    const unsigned retransmission_ms =
        std::min(kLanRetransmissionTimeoutMs, lan.session_timeout_ms / 2);
    const int opened = ipmi_ctx_open_outofband_2_0(
        context.get(), lan.host.c_str(), lan.user.empty() ? nullptr : lan.user.c_str(),
        lan.password_file.empty() ? nullptr : password.c_str(), nullptr, 0,
        IPMI_PRIVILEGE_LEVEL_ADMIN, lan.cipher_suite, lan.session_timeout_ms, retransmission_ms,
        kLanWorkarounds, IPMI_FLAGS_DEFAULT);
    Wipe(password);
    if (opened != 0)
        return IsTimeOut(ipmi_ctx_errnum(context.get())) ? OpenResult::TimedOut
                                                         : OpenResult::Failed;
    context_ = context.release();
    owner_ = getpid();
    return OpenResult::Opened;
}

ExchangeResult Session::Exchange(const CommandRequest& request) {
    ExchangeResult result;
    if (context_ != nullptr && owner_ != getpid())
        context_ = nullptr;  // inherited through fork: not ours to use
    if (context_ == nullptr) {
        switch (Open()) {
            case OpenResult::Opened:
                break;
            case OpenResult::TimedOut:
                result.status = ExchangeStatus::TimedOut;
                return result;
            case OpenResult::Failed:
                result.status = ExchangeStatus::Failed;
                return result;
        }
    }

    uint8_t raw_request[1 + sizeof(request.command_data)];
    raw_request[0] = request.command;
    std::memcpy(raw_request + 1, request.command_data, request.command_data_length);
    const int received = ipmi_cmd_raw(context_, request.lun, request.net_fn, raw_request,
                                      static_cast<unsigned>(1 + request.command_data_length),
                                      result.raw, sizeof(result.raw));
    if (received < 0) {
        const int error = ipmi_ctx_errnum(context_);
        // A LAN session that timed out stays dead in libfreeipmi; the
        // controller may have restarted, so the next try starts a new one.
        if (error == IPMI_ERR_SESSION_TIMEOUT || error == IPMI_ERR_DEVICE_NOT_OPEN) Close();
        result.status = IsTimeOut(error) ? ExchangeStatus::TimedOut : ExchangeStatus::Failed;
        return result;
    }
    // Without a completion code, or answering another command, it is not this command's response.
    if (received < 2 || result.raw[0] != request.command) {
        result.status = ExchangeStatus::Failed;
        return result;
    }
    result.raw_length = std::min(static_cast<size_t>(received), sizeof(result.raw));
    result.status = ExchangeStatus::Completed;
    return result;
}

Session& ProcessSession() {
    // Destroyed at exit, which closes the session.
    static Session session;
    return session;
}

std::mutex& ProcessSessionLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace krvekkcs
