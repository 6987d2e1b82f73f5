/*
 * Asks Windows for the text of an error code and returns it as an Error, less trailing line ends
 * and blanks.
 */
#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/wide_string.h"

namespace platform {

Error systemError(int code) {
  wchar_t* text = nullptr;
  // The system allocates this buffer and stores its address in `text`, so LocalFree must release
  // it.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    message = narrow(std::wstring_view(text, n));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  // Unsigned, so -1 reads 4294967295.
  if (message.empty()) message = "Windows error " + std::to_string(static_cast<unsigned long>(code));
  return Error(message);
}

}  // namespace platform
