// Placeholder until the record is kept: no record is written or read.
#include "record/run_record.h"

namespace vek::record {

void RecordRun(RunRecord /*record*/, const std::string& /*bundle_path*/) {}

std::optional<bool> BundleIsConfirmed(const std::string& /*bundle_path*/) { return std::nullopt; }

std::string CertificateSha256(X509* /*certificate*/) { return {}; }

std::string Rfc3339Utc(int64_t /*unix_seconds*/) { return {}; }

}  // namespace vek::record
