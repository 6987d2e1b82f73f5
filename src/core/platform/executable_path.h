#pragma once
// Where our own executable lives.

#include <filesystem>
#include <optional>

namespace platform {

// The absolute path of the running executable (Linux: /proc/self/exe;
// Windows: GetModuleFileNameW), or nullopt when the system cannot tell.
// Any thread; never throws.
std::optional<std::filesystem::path> executablePath();

}  // namespace platform
