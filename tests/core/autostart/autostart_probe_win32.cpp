#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/wide_string.h"

// The command line as the system holds it: the C runtime's narrow argv would
// be in the ANSI code page.
std::vector<std::string> ProbeArguments(int, char**) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; argv != nullptr && i < argc; ++i) out.push_back(platform::narrow(argv[i]));
  if (argv != nullptr) LocalFree(argv);
  return out;
}

std::optional<std::string> ProbeEnv(const char* name) {
  const std::wstring n = platform::wide(name);
  const DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring v(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(n.c_str(), v.data(), size);
  v.resize(got);
  return platform::narrow(v);
}
