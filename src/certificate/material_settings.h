// Build-time settings of the certificate material: where the bundle and the
// exported text live and the bundle's password. Compiled into each copy of
// the tool, so tests can point them into their scratch directories.
#pragma once

namespace vek::certificate {

const char* BundlePath();
const char* BundlePassword();
const char* ExportPath();

}  // namespace vek::certificate
