// `vekcertprov-status --verify`: the bundle presented to the controller the
// way the agent will use it. The controller's server certificate is fetched
// over IPMI with HXKRVEKServerCertRetrieve (the IPMI command library's own
// settings), then a mutual-TLS request goes to the controller's TLS endpoint,
// trusting only that certificate and checking the name, with the bundle's key
// and certificate. The result is kept as the proof in the state directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "record/proof_record.h"
#include "record/run_record.h"

namespace vek::status {

struct LiveProof {
    // Nothing when there was nothing to present (no bundle that opens).
    std::optional<vek::record::Proof> proof;
    std::string endpoint_source;  // where the endpoint came from
    std::string reason;           // without a proof: why
    std::string not_kept;         // why the proof was not written; empty when it was
    std::string settled;          // what became of an unconfirmed bundle; empty: there was none
    // The certificate of the bundle presented, as the status reports it.
    std::optional<vek::record::CertificateFacts> presented;
};

struct LiveProofSettings {
    std::string endpoint_option;  // --endpoint; empty when not given
    std::string settings_path;    // the status settings file
    std::string bundle_path;
    std::string bundle_password;
    std::string proof_path;
    std::chrono::milliseconds time_limit;  // connect, handshake and answer together
    int64_t now_seconds = 0;               // the proof's time
};

LiveProof ProveAtController(const LiveProofSettings& settings);

}  // namespace vek::status
