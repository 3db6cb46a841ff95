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

// The word of the value, or null.
template <typename Enum>
Json OptionalWordJson(const std::optional<Enum>& value) {
    return value ? Json(WordOf(*value)) : Json(nullptr);
}

// Which of the run's fields: the record's own, or the status program's
// "last_run" (the same, without the run's duration).
enum class RunJsonForm { kRecord, kStatus };

// The run's fields, in the one order both forms keep.
Json RunJson(const RunRecord& run, RunJsonForm form);

Json CertificateJson(const CertificateFacts& facts);

// The confirmed certificate, or null.
Json ConfirmedJson(const std::optional<ConfirmedCertificate>& confirmed);

}  // namespace vek::record
