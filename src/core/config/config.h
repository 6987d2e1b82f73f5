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

// The exact bytes Save writes for cfg: {"stream_key": ...} on three lines,
// no byte-order mark, no final line feed. Pure; any thread.
std::string Encode(const Config& cfg);

// What Load makes of a file's bytes: the key of a JSON object's last member
// named "stream_key" (letter case aside); an empty key for anything
// malformed. Pure, never fails; any thread.
Config Decode(std::string_view bytes);

// --- files of their own beside config.json ----------------------------------
// Small files that must never go inside config.json (it keeps its one
// member): `name` in the same folder. `name` is a plain file name.

// The full path of `name` beside config.json, or configPath()'s error; an
// error too for a name that is not a plain file name ("", ".", "..", a
// folder part) or is config.json itself.
std::variant<std::filesystem::path, platform::Error> pathBeside(std::string_view name);

// The bytes of that file when it is a regular file (a link is followed) of
// at most maxBytes; nothing when it is missing, anything else, larger or
// unreadable. Never throws, never waits on the file. Any thread.
std::optional<std::string> LoadBeside(std::string_view name, std::size_t maxBytes = maxFileBytes) noexcept;

// Writes `name`.tmp owner-only (0600; on Windows an access list that names
// the current user alone; never through a link or into someone else's file),
// flushes it to disk and renames it over `name`, creating the folder
// (owner-only) first. A failure leaves the previous file whole.
platform::MaybeError SaveBeside(std::string_view name, std::string_view bytes);

// Removes the file; a missing one is no error.
platform::MaybeError RemoveBeside(std::string_view name);

}  // namespace config
