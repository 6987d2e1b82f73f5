// Real Win32 enumeration (run under Wine on Linux): top-level windows made
// here, the monitors the system reports, and the camera listing through the
// fake FFmpeg placed beside this program.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_ffmpeg/fake_support.h"
#include "platform/executable_path.h"
#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {
namespace {

// A window that answers the caption queries itself with a text other than the
// caption the system holds for it (which is what a capture by title finds).
struct ScriptedCaption {
  std::wstring text;
  int reportedLength;
};

LRESULT CALLBACK testWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* scripted = reinterpret_cast<ScriptedCaption*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (scripted && msg == WM_GETTEXTLENGTH) return scripted->reportedLength;
  if (scripted && msg == WM_GETTEXT) {
    const auto room = static_cast<std::size_t>(wParam);
    if (room == 0) return 0;
    const std::size_t n = std::min(room - 1, scripted->text.size());
    std::copy_n(scripted->text.data(), n, reinterpret_cast<wchar_t*>(lParam));
    reinterpret_cast<wchar_t*>(lParam)[n] = L'\0';
    return static_cast<LRESULT>(n);
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

const wchar_t* windowClass() {
  static const wchar_t* name = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = testWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"WinlistTestWindow";
    RegisterClassW(&wc);
    return L"WinlistTestWindow";
  }();
  return name;
}

class Win32Windows : public ::testing::Test {
 protected:
  void TearDown() override {
    for (HWND h : made) DestroyWindow(h);
  }

  // Popups by default: Wine waits about two seconds for a window manager
  // whenever a framed window is hidden or destroyed.
  HWND window(const std::wstring& title, bool visible, ScriptedCaption* scripted = nullptr,
              DWORD style = WS_POPUP) {
    HWND h = CreateWindowExW(0, windowClass(), title.c_str(), style, 10, 10, 200, 100, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    EXPECT_NE(h, nullptr) << "CreateWindowExW failed: " << GetLastError();
    if (!h) return nullptr;
    if (scripted) SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(scripted));
    if (visible) ShowWindow(h, SW_SHOWNOACTIVATE);
    made.push_back(h);
    return h;
  }

  // Our windows in the listing, in listing order, as (title, handle).
  std::vector<std::pair<std::string, HWND>> ours(const std::vector<WindowInfo>& all) const {
    const std::set<HWND> mine(made.begin(), made.end());
    std::vector<std::pair<std::string, HWND>> out;
    for (const auto& w : all) {
      const HWND h = reinterpret_cast<HWND>(w.HWND);
      if (mine.count(h)) out.emplace_back(w.Title, h);
    }
    return out;
  }

  std::vector<HWND> made;
};

TEST_F(Win32Windows, VisibleTitledWindowsInByteOrder) {
  ScriptedCaption told{L"Told", 2};
  const std::wstring longTitle = std::wstring(3000, L'x') + L"end";

  const HWND beta = window(L"beta", true);
  const HWND alpha = window(L"Alpha", true, nullptr, WS_OVERLAPPEDWINDOW);
  const HWND app = window(L"アプリ", true);
  const HWND twin1 = window(L"Twin", true);
  const HWND twin2 = window(L"Twin", true);
  const HWND lone = window(std::wstring{L'a', wchar_t(0xD800), L'b'}, true);
  const HWND held = window(L"Held", true, &told);
  const HWND along = window(longTitle, true);
  window(L"", true, &told);
  window(L"hidden", false);
  window(L"", true);

  const auto all = EnumVisibleWindows();
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_LE(all[i].Title, all[i + 1].Title);
  for (const auto& w : all) EXPECT_FALSE(w.Title.empty());

  const auto got = ours(all);
  const std::vector<std::pair<std::string, HWND>> head = {{"Alpha", alpha},
                                                          {"Held", held},
                                                          {"Twin", nullptr},
                                                          {"Twin", nullptr},
                                                          {"a\xEF\xBF\xBD"
                                                           "b",
                                                           lone},
                                                          {"beta", beta},
                                                          {std::string(3000, 'x') + "end", along},
                                                          {"アプリ", app}};
  ASSERT_EQ(got.size(), head.size());
  for (std::size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(got[i].first, head[i].first);
    if (head[i].second) {
      EXPECT_EQ(got[i].second, head[i].second) << head[i].first;
    }
  }
  EXPECT_EQ((std::set<HWND>{got[2].second, got[3].second}), (std::set<HWND>{twin1, twin2}));

  // Listed under the caption a capture by title finds, whatever it answers.
  EXPECT_EQ(FindWindowW(nullptr, L"Held"), held);
  EXPECT_EQ(FindWindowByTitle("Alpha"),
            std::optional<std::uintptr_t>(reinterpret_cast<std::uintptr_t>(alpha)));
  EXPECT_EQ(FindWindowByTitle("hidden"), std::nullopt);
}

// A window whose thread stops answering messages (a hung program) must not
// hang the listing, nor every later listing and resumed stream behind it.
TEST_F(Win32Windows, AHungWindowIsListedWithoutWaitingForIt) {
  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HWND hung = nullptr;
  std::thread owner([&] {
    hung = CreateWindowExW(0, windowClass(), L"応答なし", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
    SetEvent(created);
    WaitForSingleObject(release, INFINITE);  // no message is read meanwhile
    DestroyWindow(hung);
  });
  WaitForSingleObject(created, INFINITE);
  auto listing = std::async(std::launch::async, EnumVisibleWindows);
  const bool done = listing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before any assertion can leave, so the thread is always joined.
  SetEvent(release);
  owner.join();
  CloseHandle(created);
  CloseHandle(release);
  ASSERT_NE(hung, nullptr);
  ASSERT_TRUE(done) << "the listing waited for the hung window";
  const auto all = listing.get();
  EXPECT_NE(std::find_if(all.begin(), all.end(),
                         [&](const WindowInfo& w) {
                           return w.Title == "応答なし" && w.HWND == reinterpret_cast<std::uintptr_t>(hung);
                         }),
            all.end());
}

TEST_F(Win32Windows, HidingAndRenamingShowInTheNextListing) {
  const HWND h = window(L"Before", true);
  ASSERT_TRUE(h);
  const auto handle = reinterpret_cast<std::uintptr_t>(h);
  EXPECT_EQ(FindWindowByTitle("Before"), std::optional<std::uintptr_t>(handle));
  SetWindowTextW(h, L"After");
  EXPECT_EQ(FindWindowByTitle("Before"), std::nullopt);
  EXPECT_EQ(FindWindowByTitle("After"), std::optional<std::uintptr_t>(handle));
  ShowWindow(h, SW_HIDE);
  EXPECT_EQ(FindWindowByTitle("After"), std::nullopt);
}

TEST_F(Win32Windows, WindowExistsWhileTheWindowIsShownWhateverItsTitle) {
  const HWND h = window(L"Chosen", true);
  ASSERT_TRUE(h);
  const auto handle = reinterpret_cast<std::uintptr_t>(h);
  EXPECT_TRUE(WindowExists(handle));
  SetWindowTextW(h, L"Renamed");
  EXPECT_TRUE(WindowExists(handle));
  ShowWindow(h, SW_HIDE);
  EXPECT_FALSE(WindowExists(handle));
  ShowWindow(h, SW_SHOWNOACTIVATE);
  EXPECT_TRUE(WindowExists(handle));
  DestroyWindow(h);
  EXPECT_FALSE(WindowExists(handle));
  EXPECT_FALSE(WindowExists(0));
}

TEST(Win32Monitors, AsTheSystemReportsThem) {
  const auto monitors = EnumMonitors();
  ASSERT_FALSE(monitors.empty());
  const int count = GetSystemMetrics(SM_CMONITORS);
  EXPECT_EQ(monitors.size(), static_cast<std::size_t>(count));

  // The primary comes first and sits at the origin with the screen's size.
  const auto& primary = monitors.front();
  EXPECT_TRUE(primary.IsPrimary);
  EXPECT_EQ(primary.X, 0);
  EXPECT_EQ(primary.Y, 0);
  EXPECT_EQ(primary.Width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(primary.Height, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(primary.DisplayName(),
            "メイン (" + std::to_string(primary.Width) + "x" + std::to_string(primary.Height) + ")");

  std::set<std::int64_t> ids;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    ids.insert(m.ID);
    EXPECT_EQ(m.IsPrimary, i == 0);
    EXPECT_EQ(m.Name.rfind("\\\\.\\DISPLAY", 0), 0u) << m.Name;
    if (i > 0) {
      EXPECT_GT(m.ID, monitors[i - 1].ID == primary.ID ? 0 : monitors[i - 1].ID);
      EXPECT_EQ(m.DisplayName(), "モニター" + std::to_string(m.ID) + " (" + std::to_string(m.Width) + "x" +
                                     std::to_string(m.Height) + ")");
    }
  }
  EXPECT_EQ(ids.size(), monitors.size());
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::int64_t>(monitors.size()));

  // Each entry matches what GetMonitorInfoW says of the monitor at its centre.
  for (const auto& m : monitors) {
    const POINT centre{static_cast<LONG>(m.X + m.Width / 2), static_cast<LONG>(m.Y + m.Height / 2)};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(centre, MONITOR_DEFAULTTONULL), &info));
    EXPECT_EQ(m.X, info.rcMonitor.left);
    EXPECT_EQ(m.Y, info.rcMonitor.top);
    EXPECT_EQ(m.Width, info.rcMonitor.right - info.rcMonitor.left);
    EXPECT_EQ(m.Height, info.rcMonitor.bottom - info.rcMonitor.top);
  }
}

TEST(Win32Cameras, ListsWhatTheFFmpegBesideUsPrints) {
  const auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(getFFmpegPath(), exe->parent_path() / "ffmpeg.exe");

  const auto dir = fake::MakeTempDir("winlist-win32-cameras");
  const auto record = dir / "record.jsonl";
  {
    fake::ScopedEnv rec("FAKE_FFMPEG_RECORD", record.string());
    fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "print");
    fake::ScopedEnv out(
        "FAKE_FFMPEG_OUTPUT",
        "[dshow @ 0000021d5c4a0b40] \"Integrated Camera\" (video)\r\n"
        "[dshow @ 0000021d5c4a0b40]   Alternative name \"@device_pnp_\\\\?\\usb#vid_04f2\"\r\n"
        "[dshow @ 0000021d5c4a0b40] \"仮想カメラ\" (video)\r\n"
        "[dshow @ 0000021d5c4a0b40] \"Microphone Array\" (audio)\r\n");
    EXPECT_EQ(EnumCameras(), (std::vector<std::string>{"Integrated Camera", "仮想カメラ"}));
  }
  EXPECT_EQ(fake::ReadRecord(record),
            (std::vector<std::vector<std::string>>{{"-list_devices", "true", "-f", "dshow", "-i", "dummy"}}));
  EXPECT_EQ(CameraDevice("仮想カメラ"), "仮想カメラ");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace winlist
