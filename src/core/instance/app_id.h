#pragma once
// Internal to the instance module: the names it accepts as application ids.
// They become parts of file and kernel object names, so nothing that could
// climb out of a folder or a namespace gets through.

#include <string_view>

namespace instance {

// [A-Za-z0-9][A-Za-z0-9._-]{0,63}. Pure; any thread.
inline bool ValidAppId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

}  // namespace instance
