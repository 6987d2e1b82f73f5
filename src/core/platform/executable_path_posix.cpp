/*
 * Answers questions about paths through /proc, stat and access, reporting a failed call as nullopt
 * or false instead of throwing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/executable_path.h"

namespace platform {

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  // A missing file equals nothing, not even itself under the same path.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isProgramFile(const std::filesystem::path& p) {
  struct stat st {};
  // Folders usually carry execute permission too, so X_OK alone would let them through.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string utf8Path(const std::filesystem::path& p) { return p.string(); }

}  // namespace platform
