#include <windows.h>

#include <mutex>
#include <optional>
#include <string>

#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {

namespace {

static_assert(sizeof(MONITORINFOEXW) == 104, "MONITORINFOEXW must be the 104-byte structure");

// One monitor enumeration at a time, for its whole run.
std::mutex monitorMu;

using MonitorBuffer = std::vector<std::optional<MonitorDescription>>;

BOOL CALLBACK enumMonitorsProc(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
  auto& buf = *reinterpret_cast<MonitorBuffer*>(context);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(MONITORINFOEXW);
  if (!GetMonitorInfoW(monitor, &info)) {
    // Kept as a gap so the monitors after it still number consecutively.
    buf.emplace_back(std::nullopt);
    return TRUE;
  }
  const std::wstring device(info.szDevice, info.szDevice + CCHDEVICENAME);
  MonitorDescription d;
  d.Name = decodeUtf16(std::u16string(device.begin(), device.end()));
  d.IsPrimary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  d.Left = info.rcMonitor.left;
  d.Top = info.rcMonitor.top;
  d.Right = info.rcMonitor.right;
  d.Bottom = info.rcMonitor.bottom;
  buf.emplace_back(std::move(d));
  return TRUE;
}

}  // namespace

std::optional<Size> DesktopSize() {
  const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (w <= 0 || h <= 0) return std::nullopt;
  return Size{w, h};
}

std::vector<MonitorInfo> EnumMonitors() {
  std::lock_guard lock(monitorMu);
  MonitorBuffer monitorBuf;
  EnumDisplayMonitors(nullptr, nullptr, enumMonitorsProc, reinterpret_cast<LPARAM>(&monitorBuf));
  return numberMonitors(monitorBuf);
}

}  // namespace winlist
