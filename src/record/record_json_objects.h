// The JSON objects that the run record and the status program's --json form
// share, built in one place so that both say the same fields the same way.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "record/run_record.h"

namespace vek::record {

using Json = nlohmann::ordered_json;

// The value, or null.
template <typename T>
Json OptionalJson(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json CertificateJson(const CertificateFacts& facts);

// The confirmed certificate, or null.
Json ConfirmedJson(const std::optional<ConfirmedCertificate>& confirmed);

}  // namespace vek::record
