#pragma once
// Capture candidates: visible titled top-level windows, monitors and cameras.
// Every enumeration starts afresh, may block, never fails (an empty list is
// the only sign of trouble, e.g. no display on Linux) and may be called from
// any thread. Returned lists are fresh copies owned by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winlist {

struct WindowInfo {
  std::string Title;        // UTF-8, never empty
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

  // "メイン (WxH)" for the primary, else "モニター{ID} (WxH)". Pure: the same
  // record always gives the same text.
  std::string DisplayName() const;
};

// Visible top-level windows that have a title, sorted by title in byte order
// (equal titles in no particular order). Windows: EnumWindows. X11: the
// window manager's client list, else the root's viewable children.
std::vector<WindowInfo> EnumVisibleWindows();

// Primary first, then by ID. Windows: EnumDisplayMonitors. X11: RandR
// monitors (CRTCs before RandR 1.5, the screen without RandR); when the server
// flags none as primary, the first it lists counts as the primary.
std::vector<MonitorInfo> EnumMonitors();

// The size in pixels of what a whole-desktop capture grabs. Windows: the
// virtual screen (every monitor's bounding box). X11: the screen of $DISPLAY.
// Nothing when there is no display. Any thread; X11 blocks for one round trip
// on a connection of its own.
struct Size {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};
std::optional<Size> DesktopSize();

// The titles of `windows`, one per entry, in the same order. Pure.
std::vector<std::string> Titles(const std::vector<WindowInfo>& windows);

// The window EnumVisibleWindows would list under exactly `title` (one of them
// when several share it), or nothing. Same threads and failures as
// EnumVisibleWindows.
std::optional<std::uintptr_t> FindWindowByTitle(const std::string& title);

// Whether `window` (a WindowInfo::HWND) still names a window that is shown:
// Windows: IsWindow and IsWindowVisible. X11: the window exists and is
// viewable; a value no X id can take is false rather than cut down to one.
// False as well when there is no display. Any thread; blocks for one round
// trip on a connection of its own.
bool WindowExists(std::uintptr_t window);

// Camera entries, in first-seen order, without duplicates. Windows: the names
// FFmpeg's DirectShow listing prints (bounded to about 10 s, then the listing
// is killed and what it printed so far counts; no FFmpeg gives an empty list
// at once). Linux: the V4L2 video capture devices, as "<card> (/dev/videoN)".
// Blocks; never call it on the UI thread.
std::vector<std::string> EnumCameras();

// What capture opens for an entry of EnumCameras. Windows: the entry itself.
// Linux: the /dev/videoN path inside the entry; text not in that form comes
// back unchanged. Pure, any thread.
std::string CameraDevice(const std::string& listed);

}  // namespace winlist
