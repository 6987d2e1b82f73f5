#pragma once
// Drives the real wrenfield-share.exe from another process, as a user and
// the system would: it finds the window and its controls, reads their texts
// and states, clicks, types, sends the tray's and the session's messages, and
// reads what the program left behind (FFmpeg's record, the settings, the
// clipboard). Single test thread.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace driver {

using namespace std::chrono_literals;

// Waits up to `timeout` for `ok`, polling.
bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds timeout = 10s);

// One run of the program in its own folder: AppData, working directory and
// the fake FFmpeg's record live there.
class App {
 public:
  // Starts the program (the copy beside this test program, with the fake
  // FFmpeg beside it). `config` is written as config.json first when set;
  // `args` follow the program on its command line; `before`, when set, runs
  // just before the start with the program's AppData folder; `program`, when
  // set, is the program started instead of the copy beside this one.
  explicit App(std::optional<std::string> config = std::nullopt, DWORD creationFlags = 0,
               const std::wstring& args = L"",
               const std::function<void(const std::filesystem::path& appData)>& before = {},
               const std::filesystem::path& program = {});
  // Kills what is left (the program, its FFmpeg) so a failed test leaves
  // nothing running for the next.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The main window, once start-up has shown it (waits up to 20 s); null
  // when none came.
  HWND Window();
  HWND Control(int id) { return GetDlgItem(Window(), id); }
  // The main window once it exists, shown or not (waits up to 20 s).
  HWND AnyWindow();
  DWORD Pid() const { return pi_.dwProcessId; }
  HANDLE Process() const { return pi_.hProcess; }

  std::filesystem::path Dir() const { return dir_; }
  std::filesystem::path ConfigFile() const { return dir_ / "appdata" / "WrenfieldShare" / "config.json"; }
  std::filesystem::path RecordFile() const { return dir_ / "record.jsonl"; }
  std::filesystem::path FFmpegPidFile() const { return dir_ / "ffmpeg.pid"; }

  // The exit code once the process has ended within `timeout`.
  std::optional<DWORD> WaitExit(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path dir_;
  PROCESS_INFORMATION pi_{};
  HWND window_ = nullptr;
};

// The folder of this test program: the program's copy and the fake FFmpeg
// lie there.
std::filesystem::path OwnFolder();

// WM_GETTEXT across processes, as UTF-8.
std::string Text(HWND w);
// The entries of a combo box and its selection (-1 for none).
std::vector<std::string> ComboEntries(HWND combo);
int ComboSelection(HWND combo);
bool Checked(HWND button);
// The control that has the keyboard focus in the window's thread.
HWND Focus(HWND window);

// A click as the button sees one (BM_CLICK), waiting for its handler.
void Click(HWND button);
// Types UTF-8 text into a control, one WM_CHAR per UTF-16 unit.
void Type(HWND control, const std::string& text);
// A key press posted to a control (down and up).
void Press(HWND control, UINT vk);

// The window's client area as it stands on the screen (not as the window
// would paint it now), one 0x00RRGGBB value per pixel, row by row.
std::vector<std::uint32_t> ScreenPixels(HWND window);
// Has the window and all its children painted afresh, from their current
// state, and waits until that is done.
void RepaintAll(HWND window);
// How many pixels of two equal-sized pictures differ.
std::size_t DifferentPixels(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// The clipboard's text, or nullopt when it holds none.
std::optional<std::string> ClipboardText();
void SetClipboardText(const std::string& text);

// Notification-area icons shown by the system (Wine's X11 tray windows).
int TrayIconCount();

}  // namespace driver
