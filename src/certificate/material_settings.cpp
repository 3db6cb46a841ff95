/*
 * Hands out the build's macros as C strings; each macro must expand to a quoted string, and a
 * missing one stops the compilation.
 */
#include "certificate/material_settings.h"

#if !defined(VEK_BUNDLE_PATH) || !defined(VEK_EXPORT_PATH) || !defined(VEK_BUNDLE_PASSWORD)
#error "VEK_BUNDLE_PATH, VEK_EXPORT_PATH and VEK_BUNDLE_PASSWORD must be defined by the build"
#endif

namespace vek::certificate {

const char* BundlePath() {
    return VEK_BUNDLE_PATH;
}
const char* BundlePassword() {
    return VEK_BUNDLE_PASSWORD;
}
const char* ExportPath() {
    return VEK_EXPORT_PATH;
}

}  // namespace vek::certificate
