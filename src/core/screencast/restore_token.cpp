/*
 * Checks the portal's restore token both before writing it and after reading it back, so a damaged
 * file counts as no token.
 */
#include "screencast/restore_token.h"

#include "config/config.h"

namespace screencast {

bool IsRestoreToken(std::string_view s) {
  if (s.empty() || s.size() > MaxRestoreTokenBytes) return false;
  for (const char c : s) {
    // Bytes above 0x7f fail in either case: negative where char is signed, above '~' where it is
    // not.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::optional<std::string> LoadRestoreToken() {
  // One byte more than a token, for the line feed: 256 + 1.
  auto bytes = config::LoadBeside(RestoreTokenFile, MaxRestoreTokenBytes + 1);
  if (!bytes) return std::nullopt;
  // Written with a final line feed, so the file reads well in a terminal.
  if (!bytes->empty() && bytes->back() == '\n') bytes->pop_back();
  if (!IsRestoreToken(*bytes)) return std::nullopt;
  return bytes;
}

platform::MaybeError SaveRestoreToken(const std::string& token) {
  if (!IsRestoreToken(token)) return platform::Error("画面共有の復元トークンが不正です");
  return config::SaveBeside(RestoreTokenFile, token + "\n");
}

platform::MaybeError ForgetRestoreToken() { return config::RemoveBeside(RestoreTokenFile); }

}  // namespace screencast
