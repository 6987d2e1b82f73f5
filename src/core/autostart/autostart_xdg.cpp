#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "autostart/autostart.h"
#include "config/config.h"
#include "platform/executable_path.h"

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

std::variant<std::filesystem::path, platform::Error> ProgramFor(const std::filesystem::path& running) {
  static constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = running.string();
  std::filesystem::path program = running;
  if (!platform::isProgramFile(program) && text.size() > kDeleted.size() &&
      text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    // The file this program runs from was removed or replaced, as an upgrade
    // of the package does: the installed program of the same name, if any.
    program = text.substr(0, text.size() - kDeleted.size());
    if (!platform::isProgramFile(program))
      return platform::Error("このプログラムのファイル（" + program.string() +
                             "）は削除されています。インストールし直すか、インストールされた"
                             "プログラムを起動し直してから登録してください");
  } else if (!platform::isProgramFile(program)) {
    return platform::Error("このプログラムのファイル（" + text + "）が見つかりません");
  }
  if (!program.is_absolute()) return platform::Error("このプログラムの場所が分かりません");
  if (auto why = ExecUnsafePath(program.string())) return platform::Error(*why);
  return program.lexically_normal();
}

std::variant<std::filesystem::path, platform::Error> ThisProgram() {
  const auto running = platform::executablePath();
  if (!running) return platform::Error("実行ファイルの場所が不明です");
  return ProgramFor(*running);
}

platform::MaybeError Register(const std::filesystem::path& program, const Choice& c) {
  const auto path = entryPath();
  if (!path) return platform::Error("neither $XDG_CONFIG_HOME nor $HOME is set");
  if (auto why = ExecUnsafePath(program.string())) return platform::Error(*why);
  const auto entry = DesktopEntry({program.string(), ResumeFlag});
  if (!entry) return platform::Error("自動起動の項目に書けない文字が含まれています");
  // The choice first: an entry is never there without the choice it starts.
  if (auto err = SaveChoice(c)) return err;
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
  if (const auto path = entryPath()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) return platform::systemError(ec.value());
  }
  return config::RemoveBeside(ChoiceFileName);
}

std::optional<std::vector<std::string>> RegisteredCommand() {
  const auto path = entryPath();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto argv = ParseDesktopEntry(text.str());
  if (!argv || argv->empty()) return std::nullopt;
  // A program no launcher finds as written starts nothing.
  if (ExecUnsafePath(argv->front())) return std::nullopt;
  return argv;
}

}  // namespace autostart
