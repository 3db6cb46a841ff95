// ControllerLink through FreeIPMI's libfreeipmi: the Linux IPMI driver
// in-band, or a LAN 2.0 (RMCP+) session.
#include <freeipmi/freeipmi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "controller_link.h"
#include "log.h"

namespace krvekkcs {
namespace {

// ipmi_sim, like some vendors' controllers, derives the RMCP+ session keys
// from the privilege of the Open Session request rather than of RAKP
// message 1; libfreeipmi does the same only with this workaround.
constexpr unsigned kLanWorkarounds = IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE;
// How long libfreeipmi waits for an answer before it sends the request again.
// Each copy carries a new requester sequence number, and libfreeipmi takes
// only the answer to the newest one; a controller works through the copies
// one after another. A copy sent before a slow controller's answer came thus
// throws that answer away and queues the same work again: at 1 s, a
// controller taking 3 s per command fell ever further behind until the
// session timed out, and one taking 1 s per command needed two or three times
// that. 5 s lets a controller under load answer on the first copy and still
// repeats a lost datagram within a few seconds.
constexpr unsigned kLanRetransmissionTimeoutMs = 5000;

struct ContextDeleter {
    void operator()(ipmi_ctx* context) const { ipmi_ctx_destroy(context); }
};
using ContextPtr = std::unique_ptr<ipmi_ctx, ContextDeleter>;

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

// Errors with which the controller itself turned the session down.
bool IsRefusal(int error) {
    switch (error) {
        case IPMI_ERR_USERNAME_INVALID:
        case IPMI_ERR_PASSWORD_INVALID:
        case IPMI_ERR_K_G_INVALID:
        case IPMI_ERR_PRIVILEGE_LEVEL_INSUFFICIENT:
        case IPMI_ERR_PRIVILEGE_LEVEL_CANNOT_BE_OBTAINED:
        case IPMI_ERR_AUTHENTICATION_TYPE_UNAVAILABLE:
        case IPMI_ERR_CIPHER_SUITE_ID_UNAVAILABLE:
        case IPMI_ERR_PASSWORD_VERIFICATION_TIMEOUT:
        case IPMI_ERR_IPMI_2_0_UNAVAILABLE:
        case IPMI_ERR_COMMAND_INVALID_OR_UNSUPPORTED:
        case IPMI_ERR_BAD_COMPLETION_CODE:
        case IPMI_ERR_BAD_RMCPPLUS_STATUS_CODE:
            return true;
        default:
            return false;
    }
}

// A failed open: no answer in time, the controller's refusal, or a failure
// on this side (the device, the parameters, memory) before anything was asked.
OpenOutcome FailedOpen(ipmi_ctx* context) {
    const int error = ipmi_ctx_errnum(context);
    if (IsTimeOut(error)) return OpenOutcome::TimedOut;
    return IsRefusal(error) ? OpenOutcome::Refused : OpenOutcome::NotAsked;
}

class FreeIpmiLink final : public ControllerLink {
  public:
    ~FreeIpmiLink() override { Close(); }

    OpenOutcome OpenInBand(const std::string& device_path) override {
        ContextPtr context(ipmi_ctx_create());
        if (!context) {
            Log(LOG_ERR, "in-band open of %s failed: out of memory", device_path.c_str());
            return OpenOutcome::NotAsked;
        }
        if (ipmi_ctx_open_inband(context.get(), IPMI_DEVICE_OPENIPMI, 0, 0, 0, device_path.c_str(),
                                 0, IPMI_FLAGS_DEFAULT) != 0) {
            Log(LOG_ERR, "in-band open of %s failed: %s", device_path.c_str(),
                ipmi_ctx_errormsg(context.get()));
            // The driver's device could not be used: the controller was not asked.
            return IsTimeOut(ipmi_ctx_errnum(context.get())) ? OpenOutcome::TimedOut
                                                             : OpenOutcome::NotAsked;
        }
        Log(LOG_INFO, "using the Linux IPMI driver at %s", device_path.c_str());
        context_ = std::move(context);
        return OpenOutcome::Opened;
    }

    OpenOutcome OpenLan(const LanSettings& lan, const std::string& password) override {
        ContextPtr context(ipmi_ctx_create());
        if (!context) {
            Log(LOG_ERR, "LAN session to %s failed: out of memory", lan.host.c_str());
            return OpenOutcome::NotAsked;
        }
        // libfreeipmi refuses a retransmission time-out that is not below the session's.
        const unsigned retransmission_ms =
            std::min(kLanRetransmissionTimeoutMs, lan.session_timeout_ms / 2);
        const int opened = ipmi_ctx_open_outofband_2_0(
            context.get(), lan.host.c_str(), lan.user.empty() ? nullptr : lan.user.c_str(),
            lan.password_file.empty() ? nullptr : password.c_str(), nullptr, 0,
            IPMI_PRIVILEGE_LEVEL_ADMIN, lan.cipher_suite, lan.session_timeout_ms, retransmission_ms,
            kLanWorkarounds, IPMI_FLAGS_DEFAULT);
        if (opened != 0) {
            Log(LOG_ERR, "LAN session to %s failed: %s", lan.host.c_str(),
                ipmi_ctx_errormsg(context.get()));
            return FailedOpen(context.get());
        }
        Log(LOG_INFO, "LAN session to %s opened (cipher suite %u)", lan.host.c_str(),
            static_cast<unsigned>(lan.cipher_suite));
        context_ = std::move(context);
        return OpenOutcome::Opened;
    }

    bool IsOpen() const override { return context_ != nullptr; }

    ExchangeResult Send(const CommandRequest& request) override {
        ExchangeResult result;
        uint8_t raw_request[1 + sizeof(request.command_data)];
        raw_request[0] = request.command;
        std::memcpy(raw_request + 1, request.command_data, request.command_data_length);
        const int received = ipmi_cmd_raw(context_.get(), request.lun, request.net_fn, raw_request,
                                          static_cast<unsigned>(1 + request.command_data_length),
                                          result.raw, sizeof(result.raw));
        if (received < 0) {
            const int error = ipmi_ctx_errnum(context_.get());
            // A LAN session that timed out stays dead in libfreeipmi; the
            // controller may have restarted, so the next try starts a new one.
            if (error == IPMI_ERR_SESSION_TIMEOUT || error == IPMI_ERR_DEVICE_NOT_OPEN) Close();
            result.status = IsTimeOut(error) ? ExchangeStatus::TimedOut : ExchangeStatus::Failed;
            result.failure_errno = EIO;
            return result;
        }
        // Without a completion code, or answering another command, it is not this command's
        // response.
        if (received < 2 || result.raw[0] != request.command) {
            result.status = ExchangeStatus::Failed;
            result.failure_errno = EIO;
            return result;
        }
        result.raw_length = std::min(static_cast<size_t>(received), sizeof(result.raw));
        result.status = ExchangeStatus::Completed;
        return result;
    }

    void Close() override {
        if (!context_) return;
        // Ends the LAN session at the controller; nothing to do if that fails.
        ipmi_ctx_close(context_.get());
        context_.reset();
    }

    // The parent's session: neither closed nor freed by this process.
    void Abandon() override { static_cast<void>(context_.release()); }

  private:
    ContextPtr context_;
};

}  // namespace

std::unique_ptr<ControllerLink> MakeFreeIpmiLink() {
    return std::make_unique<FreeIpmiLink>();
}

}  // namespace krvekkcs
