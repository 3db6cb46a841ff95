#include "session.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "crypto_start.h"
#include "log.h"
#include "retry_policy.h"

namespace krvekkcs {
namespace {

// The first character device among `device_nodes`, or nothing.
std::optional<std::string> FindDeviceNode(const std::vector<std::string>& device_nodes) {
    for (const std::string& node : device_nodes) {
        struct stat status {};
        if (::stat(node.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) return node;
    }
    return std::nullopt;
}

// The errno value a failed open leaves the caller.
int OpenFailureErrno(OpenOutcome outcome) {
    switch (outcome) {
        case OpenOutcome::TimedOut:
            return ETIMEDOUT;
        case OpenOutcome::Refused:
            return ECONNREFUSED;
        case OpenOutcome::NotAsked:
        case OpenOutcome::Opened:
            break;
    }
    return ENODEV;
}

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

const std::vector<std::string>& DefaultDeviceNodes() {
    static const std::vector<std::string> nodes = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
    return nodes;
}

Session::Session(std::unique_ptr<ControllerLink> link, std::vector<std::string> device_nodes)
    : link_(std::move(link)), device_nodes_(std::move(device_nodes)), owner_(::getpid()) {}

Session::~Session() {
    Close();
}

void Session::Close() {
    if (owner_ == ::getpid()) {
        link_->Close();
    } else {
        link_->Abandon();
    }
}

const std::optional<Settings>& Session::CurrentSettings() {
    if (!settings_read_) {
        settings_ = ReadSettingsFromEnvironment();
        settings_read_ = true;
    }
    return settings_;
}

std::chrono::milliseconds Session::RetryBound() {
    const auto& settings = CurrentSettings();
    return settings && settings->interface_kind == InterfaceKind::InBand ? kInBandRetryBound
                                                                         : kLanRetryBound;
}

void Session::AdoptAfterFork() {
    // The child is a process of its own: the parent's session is not its to
    // use, and whether the controller answered the parent says nothing of it.
    link_->Abandon();
    answered_ = false;
    given_up_ = false;
    given_up_errno_ = 0;
    silence_.Reset();
    owner_ = ::getpid();
}

OpenOutcome Session::Open(std::chrono::milliseconds time_left, std::string& not_asked_why) {
    const auto& settings = CurrentSettings();
    if (!settings) {
        not_asked_why = "the settings cannot be used";
        return OpenOutcome::NotAsked;
    }
    if (settings->interface_kind == InterfaceKind::InBand) {
        const auto node = FindDeviceNode(device_nodes_);
        if (!node) {
            Log(LOG_ERR, "no /dev/ipmi0: load ipmi_si (or ipmi_ssif) and ipmi_devintf");
            not_asked_why = "no IPMI device node";
            return OpenOutcome::NotAsked;
        }
        const OpenOutcome outcome = link_->OpenInBand(*node);
        if (outcome == OpenOutcome::NotAsked) not_asked_why = *node + " cannot be opened";
        return outcome;
    }

    // libgcrypt starts with the first LAN session and would abort the process
    // on a failed start-up read; once started it reads nothing more.
    std::string crypto_failure;
    if (!lan_opened_before_ && !CryptoLibraryCanStart(crypto_failure)) {
        Log(LOG_ERR, "the crypto library libgcrypt cannot start: %s", crypto_failure.c_str());
        not_asked_why = "the crypto library cannot start";
        return OpenOutcome::NotAsked;
    }
    LanSettings lan = settings->lan;
    std::string password;
    if (!lan.password_file.empty()) {
        auto from_file = ReadPasswordFile(lan.password_file);
        if (!from_file) {
            not_asked_why = "the password file cannot be used";
            return OpenOutcome::NotAsked;
        }
        password.swap(*from_file);
    }
    // A session opened late in a command's window waits only for what is
    // left of it, so that the command ends within its window.
    const auto left_ms =
        std::max<std::chrono::milliseconds::rep>(time_left.count(), kMinLanSessionTimeoutMs);
    if (static_cast<unsigned long long>(left_ms) < lan.session_timeout_ms)
        lan.session_timeout_ms = static_cast<unsigned>(left_ms);
    const OpenOutcome outcome = link_->OpenLan(lan, password);
    lan_opened_before_ = true;
    Wipe(password);
    if (outcome == OpenOutcome::NotAsked) not_asked_why = "the LAN session could not be started";
    // The session handshake is an answer from the controller.
    if (outcome == OpenOutcome::Opened) answered_ = true;
    return outcome;
}

ExchangeResult Session::Exchange(const CommandRequest& request,
                                 std::chrono::milliseconds time_left) {
    ExchangeResult result;
    if (owner_ != ::getpid()) AdoptAfterFork();
    if (given_up_) {
        // Failed, so that nothing waits for a re-send.
        result.failure_errno = given_up_errno_;
        return result;
    }
    if (!link_->IsOpen()) {
        std::string not_asked_why;
        const OpenOutcome outcome = Open(time_left, not_asked_why);
        if (outcome != OpenOutcome::Opened) {
            result.failure_errno = OpenFailureErrno(outcome);
            if (!answered_) {
                given_up_ = true;
                given_up_errno_ = result.failure_errno;
                if (outcome == OpenOutcome::NotAsked) {
                    Log(LOG_ERR, "controller not asked: %s; later commands fail at once",
                        not_asked_why.c_str());
                } else if (outcome == OpenOutcome::Refused) {
                    Log(LOG_ERR, "controller refused the session; later commands fail at once");
                } else {
                    Log(LOG_ERR,
                        "controller has not answered this process; later commands fail at once");
                }
                return result;
            }
            result.status = outcome == OpenOutcome::TimedOut ? ExchangeStatus::TimedOut
                                                             : ExchangeStatus::Failed;
            return result;
        }
    }
    result = link_->Send(request);
    if (result.status == ExchangeStatus::Completed) answered_ = true;
    return result;
}

Session& ProcessSession() {
    // Destroyed at exit, which closes the session.
    static Session session(MakeFreeIpmiLink(), DefaultDeviceNodes());
    return session;
}

std::mutex& ProcessSessionLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace krvekkcs
