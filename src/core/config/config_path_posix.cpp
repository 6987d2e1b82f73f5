#include <cstdlib>

#include "config/config.h"

namespace config {

namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::variant<std::filesystem::path, platform::Error> configPath() {
  // XDG: a relative $XDG_CONFIG_HOME is invalid and is ignored.
  std::filesystem::path base = envOrEmpty("XDG_CONFIG_HOME");
  if (base.empty() || !base.is_absolute()) {
    const std::string home = envOrEmpty("HOME");
    if (home.empty()) return platform::Error("neither $XDG_CONFIG_HOME nor $HOME is set");
    base = std::filesystem::path(home) / ".config";
  }
  return (base / "WrenfieldShare" / "config.json").lexically_normal();
}

}  // namespace config
