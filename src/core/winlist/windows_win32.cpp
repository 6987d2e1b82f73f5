#include <windows.h>

#include <mutex>
#include <string>

#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {

namespace {

// One window enumeration at a time, for its whole run.
std::mutex enumMu;

// The caption as the system holds it: the one gdigrab's title= looks for.
// It sends no message, so a window whose program hangs cannot hang the list
// (and every later listing and resumed stream waiting behind it).
std::wstring caption(HWND hwnd) {
  constexpr std::size_t longest = 1 << 16;
  std::wstring text(256, L'\0');
  for (;;) {
    const int n = InternalGetWindowText(hwnd, text.data(), static_cast<int>(text.size()));
    if (n <= 0) return {};
    if (static_cast<std::size_t>(n) + 1 < text.size() || text.size() >= longest) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);  // it may have been cut: ask again with more room
  }
}

BOOL CALLBACK enumWindowsProc(HWND hwnd, LPARAM context) {
  auto& buf = *reinterpret_cast<std::vector<WindowInfo>*>(context);
  if (!IsWindowVisible(hwnd)) return TRUE;
  const std::wstring text = caption(hwnd);
  std::string title = decodeUtf16(std::u16string(text.begin(), text.end()));
  if (title.empty()) return TRUE;
  buf.push_back(WindowInfo{std::move(title), reinterpret_cast<std::uintptr_t>(hwnd)});
  return TRUE;
}

}  // namespace

std::vector<WindowInfo> EnumVisibleWindows() {
  std::lock_guard lock(enumMu);
  std::vector<WindowInfo> enumBuf;
  EnumWindows(enumWindowsProc, reinterpret_cast<LPARAM>(&enumBuf));
  sortWindows(enumBuf);
  return enumBuf;
}

bool WindowExists(std::uintptr_t window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  return window != 0 && IsWindow(hwnd) && IsWindowVisible(hwnd);
}

}  // namespace winlist
