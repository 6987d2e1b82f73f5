#pragma once
// Where our own executable lives, and what a path names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The absolute path of the running executable (Linux: /proc/self/exe, which
// reads "… (deleted)" once the file was removed or replaced; Windows:
// GetModuleFileNameW, the path it was started from), or nullopt when the
// system cannot tell. Any thread; never throws.
std::optional<std::filesystem::path> executablePath();

// Whether both paths name one existing file (links followed; POSIX: device
// and inode; Windows: volume and file index). Any thread; never throws.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the path names a regular file (a link is followed) that this user
// may run (POSIX: execute permission; Windows: any regular file). Any
// thread; never throws.
bool isProgramFile(const std::filesystem::path& p);

// A path from UTF-8 text, and a path's UTF-8 text (Windows: through UTF-16;
// POSIX: the bytes as they are). Pure.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& p);

}  // namespace platform
