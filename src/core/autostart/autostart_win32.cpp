#include <windows.h>

#include <shellapi.h>

#include "autostart/autostart.h"
#include "config/config.h"
#include "platform/executable_path.h"
#include "platform/wide_string.h"

namespace autostart {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where the system's startup settings (Task Manager's Startup page, the
// Settings app) keep an entry switched off: a binary value of the same name
// whose first byte is odd.
constexpr const wchar_t* kApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

bool disabledBySystem() {
  BYTE data[64] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, platform::wide(RunValueName).c_str(), RRF_RT_REG_BINARY,
                   nullptr, data, &size) != ERROR_SUCCESS)
    return false;
  return size > 0 && (data[0] & 1) != 0;
}

// The Run value's command line for `program`; nullopt when it would be
// longer than the system takes.
std::optional<std::wstring> runLine(const std::filesystem::path& program) {
  auto line = RunCommandLine({platform::narrow(program.wstring()), ResumeFlag});
  if (line && line->size() <= MaxRunValueChars) return line;
  return std::nullopt;
}

}  // namespace

std::string Location() {
  return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\" + std::string(RunValueName);
}

std::variant<std::filesystem::path, platform::Error> ProgramFor(const std::filesystem::path& running) {
  // The path the program was started from; a folder renamed or removed since
  // (a new version unpacked elsewhere, the old one deleted) leaves nothing
  // there to start.
  if (!running.is_absolute() || !platform::isProgramFile(running))
    return platform::Error("このプログラムのファイル（" + platform::narrow(running.wstring()) +
                           "）が見つかりません。移動または削除されたようです。"
                           "新しい場所のプログラムを起動し直してから登録してください");
  return running;
}

std::variant<std::filesystem::path, platform::Error> ThisProgram() {
  const auto running = platform::executablePath();
  if (!running) return platform::Error("実行ファイルの場所が不明です");
  return ProgramFor(*running);
}

platform::MaybeError Register(const std::filesystem::path& program, const Choice& c) {
  const auto line = runLine(program);
  if (!line)
    return platform::Error("プログラムの場所のパスが長すぎます（自動起動の項目は" +
                           std::to_string(MaxRunValueChars) +
                           "文字まで）。短い名前のフォルダーに移してから登録してください");
  // The choice first: a Run value is never there without the choice it starts.
  if (auto err = SaveChoice(c)) return err;
  HKEY key = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return platform::systemError(static_cast<int>(rc));
  const std::wstring name = platform::wide(RunValueName);
  rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line->c_str()),
                      static_cast<DWORD>((line->size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return platform::systemError(static_cast<int>(rc));
  // Checking the item again switches back on what the system's settings
  // switched off.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
  }
  return std::nullopt;
}

platform::MaybeError Unregister() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegDeleteValueW(key, platform::wide(RunValueName).c_str());
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return platform::systemError(static_cast<int>(rc));
  } else if (rc != ERROR_FILE_NOT_FOUND) {
    return platform::systemError(static_cast<int>(rc));
  }
  return config::RemoveBeside(ChoiceFileName);
}

std::optional<std::vector<std::string>> RegisteredCommand() {
  const std::wstring name = platform::wide(RunValueName);
  DWORD type = 0;
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(),
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, nullptr,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring line(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(line.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(),
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, line.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  line.resize(wcsnlen(line.c_str(), line.size()));
  if (type == REG_EXPAND_SZ) {
    // The system expands such a value before it runs it.
    const DWORD n = ExpandEnvironmentStringsW(line.c_str(), nullptr, 0);
    std::wstring expanded(n, L'\0');
    if (n == 0 || ExpandEnvironmentStringsW(line.c_str(), expanded.data(), n) == 0) return std::nullopt;
    expanded.resize(wcsnlen(expanded.c_str(), expanded.size()));
    line = std::move(expanded);
  }
  // Longer than the system takes, or switched off in its settings: nothing
  // starts at login.
  if (line.empty() || line.size() > MaxRunValueChars || disabledBySystem()) return std::nullopt;
  // Read as the started program will read it.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  if (argv == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(platform::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace autostart
