#pragma once
// Which system this build is for, for what outside this layer differs by it
// only in words.

namespace platform {

#ifdef _WIN32
inline constexpr bool IsWindows = true;
#else
inline constexpr bool IsWindows = false;
#endif

}  // namespace platform
