/*
 * Starts the program in a temporary folder of its own and works its windows from this process
 * through window messages. The constructor writes the config and sets the environment before the
 * start; the lookups then find the main window by process id and class. Control reads go through
 * one helper that sends with a time limit, while typing and key presses are posted and return at
 * once. Waits for the window and for the clipboard share one polling loop. The destructor ends the
 * processes before it deletes the folder.
 */
#include "driver.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fake_ffmpeg/fake_support.h"
#include "main_window.h"
#include "platform/wide_string.h"

namespace driver {

namespace {

std::filesystem::path ownFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A return equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // then 520) and the call is repeated. A failed call returns 0 and ends the loop with an empty
    // path.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

struct FindMain {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK findMain(HWND w, LPARAM lp) {
  auto* f = reinterpret_cast<FindMain*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  // Both must match: the class alone could belong to another running copy, the process id alone to
  // another window of the same program. Returning FALSE then ends the enumeration.
  if (pid == f->pid && std::wcscmp(cls, winshell::kMainClass) == 0) {
    f->found = w;
    return FALSE;
  }
  return TRUE;
}

// Wine docks each icon into the X tray as a window of this class, a child
// of the tray's (foreign) window.
BOOL CALLBACK countIfTrayIcon(HWND w, LPARAM lp) {
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  if (std::wcscmp(cls, L"__winex11_tray_icon") == 0 && IsWindowVisible(w)) ++*reinterpret_cast<int*>(lp);
  return TRUE;
}

BOOL CALLBACK countTrayIcons(HWND w, LPARAM lp) {
  countIfTrayIcon(w, lp);
  EnumChildWindows(w, countIfTrayIcon, lp);  // all descendants
  return TRUE;
}

// The time limit keeps a hung program from blocking the test for good. A timeout is not reported
// apart from the result, which starts at 0. The system carries text buffers across processes for
// standard messages such as WM_GETTEXT.
LRESULT send(HWND w, UINT msg, WPARAM wp, LPARAM lp, UINT timeoutMs = 10000) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(w, msg, wp, lp, SMTO_NORMAL, timeoutMs, &result);
  return static_cast<LRESULT>(result);
}

}  // namespace

bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout tests the condition once.
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::filesystem::path OwnFolder() { return ownFolder(); }

App::App(std::optional<std::string> config, DWORD creationFlags, const std::wstring& args,
         const std::function<void(const std::filesystem::path& appData)>& before,
         const std::filesystem::path& program) {
  dir_ = fake::MakeTempDir("wrenfield-win32-app");
  std::filesystem::create_directories(dir_ / "appdata");
  if (config) {
    std::filesystem::create_directories(ConfigFile().parent_path());
    std::ofstream(ConfigFile(), std::ios::binary) << *config;
  }
  // The child inherits these; the host makes the addresses literal.
  fake::SetEnv("AppData", (dir_ / "appdata").string());
  fake::SetEnv("WRENFIELD_HOST", "127.0.0.1:1935");
  fake::SetEnv("FAKE_FFMPEG_MODE", "run");
  fake::SetEnv("FAKE_FFMPEG_LIVE", "100");  // progress, as a publishing FFmpeg prints
  fake::SetEnv("FAKE_FFMPEG_RECORD", RecordFile().string());
  fake::SetEnv("FAKE_FFMPEG_SELF_PIDFILE", FFmpegPidFile().string());

  // Runs after the config is written and the environment is set, so it can still change either
  // before the program sees them.
  if (before) before(dir_ / "appdata");
  const std::wstring exe = (program.empty() ? ownFolder() / "wrenfield-share.exe" : program).wstring();
  // The quotes keep a path with spaces in one argument. The string is not const because
  // CreateProcessW may write into the command line it is given.
  std::wstring cmd = L"\"" + exe + L"\"";
  if (!args.empty()) cmd += L" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  const std::wstring cwd = dir_.wstring();
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, creationFlags, nullptr, cwd.c_str(),
                      &si, &pi_)) {
    throw std::runtime_error("cannot start wrenfield-share.exe");
  }
}

App::~App() {
  if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
    TerminateProcess(pi_.hProcess, 99);
    WaitForSingleObject(pi_.hProcess, 10000);
  }
  // Killing the program does not end the processes it started, so FFmpeg is ended by its recorded
  // pid. This comes before the folder is removed, since Windows does not delete a running
  // process's working directory.
  if (auto pid = fake::ReadPidFile(FFmpegPidFile(), 0ms)) fake::KillOnly(*pid);
  CloseHandle(pi_.hThread);
  CloseHandle(pi_.hProcess);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

HWND App::Window() {
  // Only a found window is kept, so after a failed wait the next call searches for another 20 s.
  // Once found, it is returned even if the program hides it later.
  if (window_ != nullptr) return window_;
  WaitFor(
      [&] {
        FindMain f{pi_.dwProcessId};
        EnumWindows(findMain, reinterpret_cast<LPARAM>(&f));
        // Shown once start-up is done.
        if (f.found != nullptr && IsWindowVisible(f.found)) window_ = f.found;
        return window_ != nullptr;
      },
      20s);
  return window_;
}

// Leaves window_ alone; otherwise a later Window() would return a window that has not been shown
// yet.
HWND App::AnyWindow() {
  HWND found = nullptr;
  WaitFor(
      [&] {
        FindMain f{pi_.dwProcessId};
        EnumWindows(findMain, reinterpret_cast<LPARAM>(&f));
        // The controls are made after the window, the stop button last.
        found = f.found != nullptr && GetDlgItem(f.found, winshell::IdStop) != nullptr ? f.found : nullptr;
        return found != nullptr;
      },
      20s);
  return found;
}

std::optional<DWORD> App::WaitExit(std::chrono::milliseconds timeout) {
  // The exit code is read only after the process has ended, because a running one would report
  // STILL_ACTIVE as its code.
  if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(pi_.hProcess, &code);
  return code;
}

std::string Text(HWND w) {
  const LRESULT n = send(w, WM_GETTEXTLENGTH, 0, 0);
  // One extra place for the terminator: "Stop" gives 4, a buffer of 5, and WM_GETTEXT returns 4
  // again. The length may be an overestimate, so the text is cut to what was copied.
  std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
  const LRESULT got = send(w, WM_GETTEXT, s.size(), reinterpret_cast<LPARAM>(s.data()));
  s.resize(static_cast<std::size_t>(got));
  return platform::narrow(s);
}

std::vector<std::string> ComboEntries(HWND combo) {
  std::vector<std::string> out;
  const LRESULT count = send(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    const LRESULT n = send(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
    // CB_GETLBTEXT takes no buffer size, so the length must be asked first. An entry that answers
    // CB_ERR becomes an empty string, which keeps the indices in step with the combo box.
    std::wstring s(static_cast<std::size_t>(n < 0 ? 0 : n) + 1, L'\0');
    const LRESULT got = send(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(s.data()));
    s.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    out.push_back(platform::narrow(s));
  }
  return out;
}

int ComboSelection(HWND combo) { return static_cast<int>(send(combo, CB_GETCURSEL, 0, 0)); }

bool Checked(HWND button) { return send(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }

HWND Focus(HWND window) {
  GUITHREADINFO gti{};
  gti.cbSize = sizeof gti;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &gti)) return nullptr;
  return gti.hwndFocus;
}

void Click(HWND button) { send(button, BM_CLICK, 0, 0, 20000); }

// Posted messages are handled later, and a sent message can overtake them, so a caller should wait
// for the text to appear. A character outside the basic plane goes as two messages, one per
// surrogate.
void Type(HWND control, const std::string& text) {
  for (wchar_t c : platform::wide(text)) PostMessageW(control, WM_CHAR, c, 1);
}

void Press(HWND control, UINT vk) {
  PostMessageW(control, WM_KEYDOWN, vk, 1);
  // Repeat count 1 with bits 30 and 31 set, as a real key release has them: the key was down and
  // is now going up.
  PostMessageW(control, WM_KEYUP, vk, 0xC0000001);
}

std::vector<std::uint32_t> ScreenPixels(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const int w = client.right;
  const int h = client.bottom;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  if (w <= 0 || h <= 0) return px;
  // The screen's pixels, so that paint a window left behind shows.
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the bitmap top-down, so its rows come in the order the result
  // promises.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, origin.x, origin.y, SRCCOPY);
  // GDI may batch the copy; it must be finished before the bits are read directly.
  GdiFlush();
  std::memcpy(px.data(), bits, px.size() * sizeof(std::uint32_t));
  for (auto& p : px) p &= 0x00FFFFFF;
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return px;
}

void RepaintAll(HWND window) {
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
  // A message round trip: the paint messages come before it is answered.
  send(window, WM_NULL, 0, 0);
  // WM_PAINT is handed out only when the queue holds nothing else, so the pause gives it time and
  // the second round trip waits out a paint in progress.
  std::this_thread::sleep_for(300ms);
  send(window, WM_NULL, 0, 0);
}

std::size_t DifferentPixels(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // Pictures of unequal size count as wholly different: 6 and 4 pixels give 6.
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

std::optional<std::string> ClipboardText() {
  // Opening fails while another process holds the clipboard, hence the retries.
  if (!WaitFor([] { return OpenClipboard(nullptr) != FALSE; }, 2s)) return std::nullopt;
  std::optional<std::string> out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = platform::narrow(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

void SetClipboardText(const std::string& text) {
  if (!WaitFor([] { return OpenClipboard(nullptr) != FALSE; }, 2s)) return;
  EmptyClipboard();
  const std::wstring w = platform::wide(text);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(mem), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(mem);
  // From here the system owns the memory, so it is not freed here.
  SetClipboardData(CF_UNICODETEXT, mem);
  CloseClipboard();
}

int TrayIconCount() {
  int n = 0;
  EnumWindows(countTrayIcons, reinterpret_cast<LPARAM>(&n));
  return n;
}

}  // namespace driver
