#include <windows.h>

#include <shellapi.h>

#include "autostart/autostart.h"
#include "platform/wide_string.h"

namespace autostart {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

std::string Location() {
  return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\" + std::string(RunValueName);
}

platform::MaybeError Register(const std::filesystem::path& program, const Choice& c) {
  std::vector<std::string> argv{platform::narrow(program.wstring())};
  for (auto& a : FormatResumeArgs(c)) argv.push_back(std::move(a));
  const auto line = RunCommandLine(argv);
  if (!line) return platform::Error("自動起動の項目に書けない文字が含まれています");
  HKEY key = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return platform::systemError(static_cast<int>(rc));
  const std::wstring name = platform::wide(RunValueName);
  rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line->c_str()),
                      static_cast<DWORD>((line->size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return platform::systemError(static_cast<int>(rc));
  return std::nullopt;
}

platform::MaybeError Unregister() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return platform::systemError(static_cast<int>(rc));
  rc = RegDeleteValueW(key, platform::wide(RunValueName).c_str());
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return platform::systemError(static_cast<int>(rc));
  return std::nullopt;
}

std::optional<Choice> Registered() {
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
  if (line.empty()) return std::nullopt;
  // Read as the system will read it at the login.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  if (argv == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::narrow(argv[i]));
  LocalFree(argv);
  return ParseResumeArgs(args);
}

}  // namespace autostart
