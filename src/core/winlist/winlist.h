#pragma once
// Capture candidates: visible titled top-level windows, monitors and cameras.
// Every call enumerates afresh, may block, never fails (an empty list is the
// only sign of trouble) and may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace winlist {

struct WindowInfo {
  std::string Title;   // UTF-8, never empty
  std::uintptr_t HWND = 0;  // window handle (X11: the window id)
};

struct MonitorInfo {
  std::int64_t ID = 0;  // 1-based among the monitors described successfully
  std::string Name;
  bool IsPrimary = false;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;

  // "メイン (WxH)" for the primary, else "モニター{ID} (WxH)".
  std::string DisplayName() const;
};

// Sorted by title, byte order.
std::vector<WindowInfo> EnumVisibleWindows();

// Primary first, then by ID.
std::vector<MonitorInfo> EnumMonitors();

std::vector<std::string> Titles(const std::vector<WindowInfo>& windows);

// Camera names, in first-seen order, without duplicates. Each is exactly what
// capture needs to open that device. Bounded to about 10 s.
std::vector<std::string> EnumCameras();

}  // namespace winlist
