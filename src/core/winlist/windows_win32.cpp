#include <windows.h>

#include <mutex>
#include <string>

#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {

namespace {

// One window enumeration at a time, for its whole run.
std::mutex enumMu;

BOOL CALLBACK enumWindowsProc(HWND hwnd, LPARAM context) {
  auto& buf = *reinterpret_cast<std::vector<WindowInfo>*>(context);
  if (!IsWindowVisible(hwnd)) return TRUE;
  const int n = GetWindowTextLengthW(hwnd);
  if (n <= 0) return TRUE;
  // A caption that grew since the length was asked for is cut to that length.
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  GetWindowTextW(hwnd, text.data(), n + 1);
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
