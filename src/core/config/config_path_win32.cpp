#include <windows.h>

#include <string>

#include "config/config.h"

namespace config {

std::variant<std::filesystem::path, platform::Error> configPath() {
  // The process environment itself, not the C runtime's copy of it.
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(L"AppData", value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return platform::Error("%AppData% is not set");
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n includes the terminator when the buffer is short
  }
  return (std::filesystem::path(value) / L"WrenfieldShare" / L"config.json").lexically_normal();
}

}  // namespace config
