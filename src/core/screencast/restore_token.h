#pragma once
// The desktop portal's restore token: what lets a later start share the same
// screen without asking the user again. Kept in a small owner-only file
// beside config.json ("screencast_token"), never inside it; each new token
// replaces the previous one, since the portal may honour a token only once.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace screencast {

inline constexpr const char* RestoreTokenFile = "screencast_token";
// Tokens are short opaque strings (a UUID on the portals we know).
inline constexpr std::size_t MaxRestoreTokenBytes = 256;

// A string the portal could have given as a token: 1 to
// MaxRestoreTokenBytes printable ASCII characters, no space. Pure.
bool IsRestoreToken(std::string_view s);

// The token saved last, or nothing (none saved, unreadable, or not a
// token). Any thread.
std::optional<std::string> LoadRestoreToken();
// Replaces the saved token with `token` (refused when it is not one).
// Any thread; not safe against a concurrent save.
platform::MaybeError SaveRestoreToken(const std::string& token);
// Forgets the saved token (a token the portal no longer honours). A missing
// file is fine.
platform::MaybeError ForgetRestoreToken();

}  // namespace screencast
