// The library's settings file: KEY=VALUE lines with the names of the
// environment variables, so that a server keeps its interface settings for
// every later run of the agent. The environment wins over the file.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "settings.h"

namespace krvekkcs {

// Where the library looks (settings_file_path.cpp): the shipped library at
// the build setting VEK_KRVEKKCS_SETTINGS_FILE, the tests' copy at a path
// relative to the working directory, so that no host's file reaches a test.
const char* SettingsFilePath();

// Files larger than this are refused: a settings file is a handful of lines.
inline constexpr size_t kSettingsFileReadLimit = size_t{64} * 1024;

using SettingsFileValues = std::map<std::string, std::string>;

// The values of the file at `path`: none when there is no such file, nothing
// (with the reason in the system log) when it cannot be read, is writable by
// group or others, is too large, or has a line that is neither blank, a
// comment (#) nor KEY=VALUE with a KRVEKKCS_ name the library knows.
// Blanks around the key and the value are dropped.
std::optional<SettingsFileValues> ReadSettingsFile(const std::string& path);

// Looks a setting up in the environment first (set and not empty), then in
// `values`. The lookup refers to `values`, which must outlive it.
EnvironmentLookup EnvironmentOverFile(const SettingsFileValues& values);

// The settings from the environment over the file at `path`; nothing when
// the file or a value cannot be used.
std::optional<Settings> ReadSettingsFromEnvironmentAndFile(const std::string& path);

}  // namespace krvekkcs
