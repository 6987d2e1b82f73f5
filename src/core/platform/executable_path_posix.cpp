#include <system_error>

#include "platform/executable_path.h"

namespace platform {

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace platform
