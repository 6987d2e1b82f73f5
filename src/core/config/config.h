#pragma once
// The settings file: the stream key, in "WrenfieldShare/config.json" under the
// user's configuration folder (%AppData% on Windows; $XDG_CONFIG_HOME or
// ~/.config elsewhere).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace config {

struct Config {
  std::string StreamKey;  // JSON member "stream_key"
};

// The full path of config.json, or the error that the user configuration
// folder cannot be determined (Windows: %AppData% unset or empty; elsewhere:
// no absolute $XDG_CONFIG_HOME and $HOME unset or empty). Reads the
// environment, touches no file. Any thread.
std::variant<std::filesystem::path, platform::Error> configPath();

// The largest config.json Load reads; a larger one counts as damaged.
inline constexpr std::size_t maxFileBytes = 64 * 1024;

// Never fails, never throws, never waits on the file: a missing, unreadable
// or malformed file gives an empty key, as does anything but a regular file
// (a FIFO, a device, a folder; links are followed) and a file larger than
// maxFileBytes. Returns a new Config owned by the caller. Any thread.
Config Load() noexcept;

// Writes config.json.tmp (owner-only, flushed to disk) and renames it over
// config.json, creating the folder (owner-only) first. Returns the system's
// error on failure; config.json is then unchanged and a temporary file may
// remain. Not safe against a concurrent Save of the same file. A key so long
// that the file exceeds maxFileBytes is written all the same and Load reads
// it back as empty.
platform::MaybeError Save(const Config& cfg);

// A small private file beside config.json (`name`, a plain file name, in the
// same folder) for what must not go into config.json. SaveBeside writes it
// as Save writes config.json: a temporary file, owner-only and flushed to
// disk, renamed over the previous one, so it holds the newest bytes whole.
// LoadBeside gives nothing when it is missing, unreadable, not a regular
// file or larger than maxBytes. RemoveBeside deletes it; a missing one is
// fine. Any thread; not safe against a concurrent save of the same name.
platform::MaybeError SaveBeside(const std::string& name, std::string_view bytes);
std::optional<std::string> LoadBeside(const std::string& name, std::size_t maxBytes);
platform::MaybeError RemoveBeside(const std::string& name);

// The exact bytes Save writes for cfg: {"stream_key": ...} on three lines,
// no byte-order mark, no final line feed. Pure; any thread.
std::string Encode(const Config& cfg);

// What Load makes of a file's bytes: the key of a JSON object's last member
// named "stream_key" (letter case aside); an empty key for anything
// malformed. Pure, never fails; any thread.
Config Decode(std::string_view bytes);

}  // namespace config
