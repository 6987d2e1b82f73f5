#pragma once
// The few file operations the settings file needs, one implementation per
// platform. Private to the config module. Errors are the system's own.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace config {

// The whole content of `file` when it is a regular file (a link is followed)
// of at most maxBytes; nothing when it is anything else, larger, or cannot be
// read. Never blocks on a FIFO or device and reads at most maxBytes + 1
// bytes. Throws only std::bad_alloc.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::size_t maxBytes);

// Creates dir and its missing parents, owner-only. An existing folder is fine.
platform::MaybeError makeFolders(const std::filesystem::path& dir);

// Creates or truncates file (owner read/write), writes bytes, flushes them
// to stable storage and closes it.
platform::MaybeError writeFileSynced(const std::filesystem::path& file, std::string_view bytes);

// Renames from to to, replacing an existing to in one step.
platform::MaybeError replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes file; a missing one is no error.
platform::MaybeError removeFile(const std::filesystem::path& file);

}  // namespace config
