#pragma once
// UTF-8 <-> UTF-16 for the Win32 wide-character API. Invalid input becomes
// U+FFFD. Pure functions; any thread.

#include <string>
#include <string_view>

namespace platform {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace platform
