#include <windows.h>

#include <algorithm>
#include <string>

#include "config/config.h"

namespace config {

namespace {

// base\WrenfieldShare\config.json, cleaned. The volume ("C:" or
// "\\server\share") is split off first: lexically_normal would fold the
// leading "\\" of a share name, and roaming folders do live on shares.
std::filesystem::path joinNormalised(std::wstring base) {
  std::replace(base.begin(), base.end(), L'/', L'\\');
  std::wstring volume;
  if (base.size() >= 2 && base[0] == L'\\' && base[1] == L'\\') {
    const size_t serverEnd = base.find(L'\\', 2);
    const size_t shareEnd = serverEnd == std::wstring::npos ? serverEnd : base.find(L'\\', serverEnd + 1);
    volume = base.substr(0, shareEnd);
    base = shareEnd == std::wstring::npos ? std::wstring() : base.substr(shareEnd);
    if (base.empty()) base = L"\\";  // a share's top folder is always rooted
  } else if (base.size() >= 2 && base[1] == L':') {
    volume = base.substr(0, 2);
    base.erase(0, 2);
  }
  const std::filesystem::path rest = std::filesystem::path(base) / L"WrenfieldShare" / L"config.json";
  return std::filesystem::path(volume + rest.lexically_normal().wstring());
}

}  // namespace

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
  return joinNormalised(std::move(value));
}

}  // namespace config
