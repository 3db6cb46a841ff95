#include "status/live_proof.h"

#include <openssl/pem.h>

#include <cerrno>
#include <future>
#include <memory>

#include "certificate/openssl_ptr.h"
#include "certificate/unconfirmed_bundle.h"
#include "platform/file_identity.h"
#include "platform/file_replacement.h"
#include "platform/host_support_library.h"
#include "platform/run_lock_file.h"
#include "platform/system_log.h"
#include "record/run_record.h"
#include "status/bundle_credentials.h"
#include "status/mutual_tls_client.h"
#include "status/run_lock_attempt.h"
#include "status/status_confinement.h"
#include "status/verify_endpoint.h"
#include "transfer/completion_codes.h"
#include "transfer/transfer.h"

namespace vek::status {
namespace {

using vek::platform::ErrnoText;
using vek::record::Proof;
using vek::record::ProofOutcome;

// Why the proof is not kept when writing it failed; the log says more.
constexpr const char* kProofNotWritten = "it could not be written (see the system log)";

std::string DownloadFailureWords(int32_t result) {
    switch (result) {
        case kDownloadLibraryFailure:
            return "the IPMI command library did not complete a command";
        case kDownloadResourceFailure:
            return "the downloaded certificate could not be kept (file or memory)";
        case kDownloadBadChunkLength:
            return "an answer announced more bytes than a response carries";
        case kDownloadTooLong:
            return "the certificate does not fit the 16-bit total";
        case kDownloadNoCertificate:
            return "the controller has no server certificate to fetch";
        default:
            break;
    }
    if (result > 0 && result <= 0xFF)
        return "completion code " + vek::transfer::CompletionCodeText(static_cast<uint8_t>(result));
    return "result " + std::to_string(result);
}

// The fetched text and its fingerprint, or the reason it could not be had.
struct ServerCertificate {
    std::string pem;
    std::optional<std::string> sha256;
    std::string failure;
};

// The download also writes the certificate to a file by path; the status
// keeps only the block it hands back, so the file is the null device: no
// file in the state directory to make, remove or leave behind.
ServerCertificate FetchServerCertificate() {
    ServerCertificate fetched;
    uint8_t* block = nullptr;
    uint32_t length = 0;
    const int32_t result = HXKRVEKServerCertRetrieve(&block, &length, kNullDevice);
    const vek::platform::HostBlockPtr<uint8_t> owner(block);
    if (result != kDownloadOk) {
        fetched.failure =
            "fetching the server certificate over IPMI failed: " + DownloadFailureWords(result);
        return fetched;
    }
    fetched.pem.assign(reinterpret_cast<const char*>(owner.get()), length);
    const certificate::BioPtr text(
        BIO_new_mem_buf(fetched.pem.data(), static_cast<int>(fetched.pem.size())));
    const certificate::X509Ptr first(text ? PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr)
                                          : nullptr);
    ERR_clear_error();
    if (!first) {
        fetched.failure = "the fetched server certificate is not a PEM certificate";
        return fetched;
    }
    fetched.sha256 = vek::record::CertificateSha256(first.get());
    return fetched;
}

// A proof that ended before the controller could judge the bundle.
void NotVerified(Proof& proof, std::string reason) {
    proof.outcome = ProofOutcome::kNotVerified;
    proof.reason = std::move(reason);
}

// Says `words` in the system log and in the answer.
void Settled(LiveProof& live, int priority, const std::string& words) {
    vek::platform::LogEvent(priority, "verify: %s", words.c_str());
    live.settled = words;
}

// The bundle a run left unconfirmed beside the bundle path, settled by the
// controller's word: removed when the controller accepts the bundle at the
// path; moved into place when it refuses that one and accepts the kept one.
// Under the tool's run lock, taken without waiting; when a run holds it,
// or either file changed since it was presented, nothing changes now.
void SettleUnconfirmed(const LiveProofSettings& settings,
                       const std::optional<vek::platform::FileIdentity>& bundle_before,
                       const ControllerEndpoint& endpoint, const ServerCertificate& server,
                       LiveProof& live) {
    const std::string aside = vek::certificate::UnconfirmedBundlePath(settings.bundle_path);
    const std::optional<vek::platform::FileIdentity> aside_before =
        vek::platform::IdentityOf(aside);
    if (!aside_before) return;
    Proof& proof = *live.proof;
    const std::string lock_path = vek::platform::RunLockPathOf(settings.bundle_path);
    const std::string held = "a run holds the run lock; a later --verify settles " + aside;
    if (proof.outcome == ProofOutcome::kAccepted) {
        const RunLockAttempt lock(lock_path);
        if (!lock.held()) return Settled(live, LOG_NOTICE, held);
        if (!vek::certificate::RemoveUnconfirmed(settings.bundle_path))
            return Settled(live, LOG_ERR,
                           "cannot remove " + aside + ": " + ErrnoText(errno).c_str());
        return Settled(live, LOG_NOTICE,
                       "the controller accepts the bundle at the path: the unconfirmed bundle " +
                           aside + " was removed");
    }
    std::string error;
    const std::optional<BundleCredentials> kept =
        OpenBundle(aside, settings.bundle_password, error);
    if (!kept)
        return Settled(live, LOG_WARNING, "the unconfirmed bundle cannot be presented: " + error);
    const MutualTlsOutcome outcome =
        RequestOverMutualTls(endpoint, server.pem, *kept, settings.time_limit);
    if (outcome.result != MutualTlsResult::kAccepted)
        return Settled(
            live, LOG_WARNING,
            "the unconfirmed bundle " + aside + " is not accepted either: " + outcome.error);
    const RunLockAttempt lock(lock_path);
    if (!lock.held())
        return Settled(live, LOG_NOTICE,
                       "the controller accepts the unconfirmed bundle, but " + held);
    if (vek::platform::IdentityOf(settings.bundle_path) != bundle_before ||
        vek::platform::IdentityOf(aside) != aside_before)
        return Settled(
            live, LOG_NOTICE,
            "the bundle or " + aside + " changed meanwhile; a later --verify settles it");
    if (!vek::certificate::AdoptUnconfirmed(settings.bundle_path))
        return Settled(live, LOG_ERR,
                       "cannot move " + aside + " into place: " + ErrnoText(errno).c_str());
    Settled(live, LOG_NOTICE,
            "the controller refused the bundle at " + settings.bundle_path +
                " and accepts the unconfirmed one: " + aside + " was moved into place");
    Proof adopted = proof;
    adopted.bundle_sha256 = vek::record::CertificateSha256(kept->certificate.get());
    adopted.outcome = ProofOutcome::kAccepted;
    adopted.alert.reset();
    adopted.reason.reset();
    live.not_kept.clear();
    if (!vek::record::WriteProof(adopted, settings.proof_path)) live.not_kept = kProofNotWritten;
    proof = std::move(adopted);
    live.presented = vek::record::FactsOf(kept->certificate.get());
}

}  // namespace

LiveProof ProveAtController(const LiveProofSettings& settings) {
    LiveProof live;
    // The download waits on the controller most of the time: it runs on a
    // second thread while the bundle is opened (its key derivation is most
    // of this program's own work). Without a bundle file nothing is asked.
    const std::optional<vek::platform::FileIdentity> bundle_before =
        vek::platform::IdentityOf(settings.bundle_path);
    const bool bundle_exists = bundle_before.has_value();
    EndpointChoice choice;
    std::future<ServerCertificate> download;
    if (bundle_exists) {
        choice = ChooseEndpoint(settings.endpoint_option, settings.settings_path);
        if (choice.endpoint) download = std::async(std::launch::async, FetchServerCertificate);
    }
    std::string error;
    const std::optional<BundleCredentials> credentials =
        OpenBundle(settings.bundle_path, settings.bundle_password, error);
    if (!credentials) {
        live.reason = "nothing to present: " + error;
        return live;
    }
    live.presented = vek::record::FactsOf(credentials->certificate.get());
    std::unique_ptr<vek::record::PreparedProof> prepared;  // the accepted proof, written ahead
    ServerCertificate server;
    ControllerEndpoint endpoint;
    Proof& proof = live.proof.emplace();
    proof.time = vek::record::Rfc3339Utc(settings.now_seconds);
    proof.bundle_sha256 = vek::record::CertificateSha256(credentials->certificate.get());

    live.endpoint_source = choice.source;
    if (!bundle_exists) {
        // A run wrote it after the first look: it is asked about next time.
        NotVerified(proof, "the bundle appeared while the proof began; not verified this time");
    } else if (!choice.endpoint) {
        NotVerified(proof, choice.reason);
    } else {
        proof.endpoint = EndpointText(*choice.endpoint);
        server = download.get();
        proof.server_certificate_sha256 = server.sha256;
        if (!server.failure.empty()) {
            NotVerified(proof, server.failure);
        } else {
            endpoint.address = choice.endpoint->host;
            endpoint.port = choice.endpoint->port;
            // The proof an acceptance makes is written while the request
            // waits on the controller: acceptance then costs a rename only.
            Proof if_accepted = proof;
            if_accepted.outcome = ProofOutcome::kAccepted;
            std::future<std::unique_ptr<vek::record::PreparedProof>> ahead =
                std::async(std::launch::async, [&if_accepted, &settings] {
                    return std::make_unique<vek::record::PreparedProof>(if_accepted,
                                                                        settings.proof_path);
                });
            const MutualTlsOutcome outcome =
                RequestOverMutualTls(endpoint, server.pem, *credentials, settings.time_limit);
            prepared = ahead.get();
            switch (outcome.result) {
                case MutualTlsResult::kAccepted:
                    proof.outcome = ProofOutcome::kAccepted;
                    break;
                case MutualTlsResult::kRefused:
                    proof.outcome = ProofOutcome::kRefused;
                    proof.alert = outcome.alert;
                    proof.reason = "the controller refused the bundle with the TLS alert \"" +
                                   outcome.alert + "\"";
                    break;
                case MutualTlsResult::kServerNotVerified:
                case MutualTlsResult::kUnreachable:
                case MutualTlsResult::kTimedOut:
                case MutualTlsResult::kFailed:
                    NotVerified(proof, outcome.error);
                    break;
            }
        }
    }
    // An attempt that reached no decision does not replace a decision about
    // the same bundle: the kept proof stays what the controller last said.
    const vek::record::ProofRead earlier = proof.outcome == ProofOutcome::kNotVerified
                                               ? vek::record::ReadProof(settings.proof_path)
                                               : vek::record::ProofRead{};
    if (prepared && prepared->Holds(proof)) {
        if (!prepared->Keep()) live.not_kept = kProofNotWritten;
    } else if (earlier.proof && earlier.proof->outcome != ProofOutcome::kNotVerified &&
               earlier.proof->bundle_sha256 == proof.bundle_sha256) {
        live.not_kept = "the decision of " + earlier.proof->time + " about this bundle stays";
    } else if (!vek::record::WriteProof(proof, settings.proof_path)) {
        live.not_kept = kProofNotWritten;
    }
    if (proof.outcome == ProofOutcome::kAccepted) {
        vek::platform::LogEvent(LOG_INFO, "verify: the controller at %s accepted the bundle",
                                proof.endpoint.c_str());
    } else {
        vek::platform::LogEvent(LOG_WARNING, "verify: %s: %s",
                                proof.endpoint.empty() ? "no endpoint" : proof.endpoint.c_str(),
                                proof.reason ? proof.reason->c_str() : "");
    }
    if (proof.outcome != ProofOutcome::kNotVerified)
        SettleUnconfirmed(settings, bundle_before, endpoint, server, live);
    return live;
}

}  // namespace vek::status
