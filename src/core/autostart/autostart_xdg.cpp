#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "autostart/autostart.h"

namespace autostart {

namespace {

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart (a relative
// $XDG_CONFIG_HOME is invalid and ignored, as for the settings).
std::optional<std::filesystem::path> entryPath() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr) base = x;
  if (base.empty() || !base.is_absolute()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    base = std::filesystem::path(home) / ".config";
  }
  return (base / "autostart" / (std::string(AppId) + ".desktop")).lexically_normal();
}

}  // namespace

std::string Location() {
  const auto p = entryPath();
  return p ? p->string() : std::string();
}

platform::MaybeError Register(const std::filesystem::path& program, const Choice& c) {
  const auto path = entryPath();
  if (!path) return platform::Error("neither $XDG_CONFIG_HOME nor $HOME is set");
  std::vector<std::string> argv{program.string()};
  for (auto& a : FormatResumeArgs(c)) argv.push_back(std::move(a));
  const auto entry = DesktopEntry(argv);
  if (!entry) return platform::Error("自動起動の項目に書けない文字が含まれています");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return platform::systemError(ec.value());
  // Written beside and renamed over, so a login never reads half an entry.
  const std::filesystem::path tmp = path->string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *entry;
    out.flush();
    if (!out) {
      const int err = errno;
      std::filesystem::remove(tmp, ec);
      return platform::systemError(err != 0 ? err : EIO);
    }
  }
  if (std::rename(tmp.c_str(), path->c_str()) != 0) {
    const int err = errno;
    std::filesystem::remove(tmp, ec);
    return platform::systemError(err);
  }
  return std::nullopt;
}

platform::MaybeError Unregister() {
  const auto path = entryPath();
  if (!path) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return platform::systemError(ec.value());
  return std::nullopt;
}

std::optional<Choice> Registered() {
  const auto path = entryPath();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const auto argv = ParseDesktopEntry(text.str());
  if (!argv || argv->empty()) return std::nullopt;
  return ParseResumeArgs(std::vector<std::string>(argv->begin() + 1, argv->end()));
}

}  // namespace autostart
