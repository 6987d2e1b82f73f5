#pragma once
// The settings file: the stream key, in "WrenfieldShare/config.json" under the
// user's configuration folder (%AppData% on Windows; $XDG_CONFIG_HOME or
// ~/.config elsewhere).

#include <filesystem>
#include <string>
#include <variant>

#include "platform/error.h"

namespace config {

struct Config {
  std::string StreamKey;  // JSON member "stream_key"
};

// The full path of config.json, or the error that the user configuration
// folder cannot be determined. Touches no file.
std::variant<std::filesystem::path, platform::Error> configPath();

// Never fails: a missing, unreadable or malformed file gives an empty key.
Config Load();

// Writes config.json.tmp (owner-only, flushed) and renames it over
// config.json. Returns the system's error on failure; config.json is then
// unchanged.
platform::MaybeError Save(const Config& cfg);

}  // namespace config
