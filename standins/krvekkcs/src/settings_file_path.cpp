// The settings file's path, compiled into each copy of the library on its own
// (the shipped one and the tests' one differ only here).
#include "settings_file.h"

#ifndef VEK_KRVEKKCS_SETTINGS_FILE
#error "VEK_KRVEKKCS_SETTINGS_FILE must name the settings file"
#endif

namespace krvekkcs {

const char* SettingsFilePath() {
    return VEK_KRVEKKCS_SETTINGS_FILE;
}

}  // namespace krvekkcs
