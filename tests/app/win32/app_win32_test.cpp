// The real wrenfield-share.exe, started as a user would and driven from this
// separate Windows program: what its window shows, what a start sends to
// FFmpeg, what it saves and copies, and every way it ends.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "driver.h"
#include "fake_ffmpeg/fake_support.h"
#include "main_window.h"

namespace {

using namespace driver;
using namespace std::chrono_literals;
using winshell::IdCaptureLabel;

constexpr const char* kKey = "drv-key-1";
constexpr const char* kViewURL = "rtspt://127.0.0.1:1935/live/drv-key-1";

// The Windows line for the whole desktop with x264 (ddagrab first).
const std::vector<std::string> kDesktopLine = {"-filter_complex",
                                               "ddagrab=output_idx=0:framerate=10,hwdownload,format=bgra",
                                               "-c:v",
                                               "libx264",
                                               "-pix_fmt",
                                               "yuv420p",
                                               "-preset",
                                               "ultrafast",
                                               "-tune",
                                               "zerolatency",
                                               "-b:v",
                                               "1000k",
                                               "-g",
                                               "20",
                                               "-f",
                                               "flv",
                                               "rtmp://127.0.0.1:1935/live/drv-key-1"};

std::string status(App& app) { return Text(app.Control(winshell::IdStatus)); }

bool statusIs(App& app, const std::string& want, std::chrono::milliseconds timeout = 10s) {
  return WaitFor([&] { return status(app) == want; }, timeout);
}

std::string savedKey(App& app) {
  std::ifstream f(app.ConfigFile(), std::ios::binary);
  if (!f) return "<no file>";
  return nlohmann::json::parse(f, nullptr, false).value("stream_key", "<no key>");
}

// Types the key and waits until the address line follows it.
void enterKey(App& app) {
  Type(app.Control(winshell::IdKey), kKey);
  ASSERT_TRUE(WaitFor([&] { return Text(app.Control(winshell::IdURL)) == kViewURL; }))
      << Text(app.Control(winshell::IdURL));
}

// Starts the desktop stream with the start button and waits until it is live.
std::int64_t startStream(App& app) {
  Click(app.Control(winshell::IdStart));
  EXPECT_TRUE(statusIs(app, "配信中")) << status(app);
  auto pid = fake::ReadPidFile(app.FFmpegPidFile(), 10s);
  EXPECT_TRUE(pid.has_value());
  return pid.value_or(0);
}

// Opens the tray icon's menu as a right click does and chooses an entry by
// keyboard: the last entry is "終了", the first "ウィンドウを表示".
void chooseFromTrayMenu(App& app, bool quit) {
  PostMessageW(app.Window(), WM_APP + 1, 0, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(
      WaitFor([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }));
  PostMessageW(menu, WM_KEYDOWN, quit ? VK_UP : VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
}

TEST(AppWin32, OpensWithTheContentInOrderAndATrayIcon) {
  App app;
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);

  EXPECT_EQ(Text(win), "Wrenfield Share");
  RECT client{};
  GetClientRect(win, &client);
  EXPECT_GE(client.right, 440);
  EXPECT_EQ(client.bottom, 400);
  // Fixed size: no sizing border, no maximise box.
  const LONG_PTR style = GetWindowLongPtrW(win, GWL_STYLE);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);

  struct Expect {
    int id;
    const char* text;
    bool visible;
    bool enabled;
  };
  const Expect content[] = {
      {winshell::IdKeyLabel, "ストリームキー:", true, true},
      {winshell::IdKey, "", true, true},
      {winshell::IdNVENC, "GPUエンコードを使用する (NVENC / 負荷軽減)", true, true},
      {IdCaptureLabel, "キャプチャ:", true, true},
      {winshell::IdMode0 + 0, "全画面 (結合)", true, true},
      {winshell::IdMode0 + 1, "モニター指定", true, true},
      {winshell::IdMode0 + 2, "ウィンドウ指定", true, true},
      {winshell::IdMode0 + 3, "カメラ指定", true, true},
      {winshell::IdRefresh, "↻ 更新", false, true},
      {winshell::IdURLCaption, "配信URL:", true, true},
      {winshell::IdURL, "（ストリームキーを入力してください）", true, true},
      {winshell::IdCopy, "URLをコピー", true, true},
      {winshell::IdSoundLabel, "音声:", true, true},
      {winshell::IdSound, "なし", true, true},
      {winshell::IdMic, "", false, true},
      {winshell::IdStatus, "停止中", true, true},
      {winshell::IdStart, "▶ 配信開始", true, true},
      {winshell::IdStop, "■ 停止", true, false},
  };
  int lastMiddle = -1;
  for (const auto& e : content) {
    HWND c = app.Control(e.id);
    ASSERT_NE(c, nullptr) << e.text;
    EXPECT_EQ(Text(c), e.text);
    EXPECT_EQ(IsWindowVisible(c) != FALSE, e.visible) << e.text;
    EXPECT_EQ(IsWindowEnabled(c) != FALSE, e.enabled) << e.text;
    if (e.visible) {
      // Top to bottom in this order; the controls of a row share a middle.
      RECT r{};
      GetWindowRect(c, &r);
      const int middle = (r.top + r.bottom) / 2;
      EXPECT_GE(middle, lastMiddle - 1) << e.text;
      lastMiddle = middle;
    }
  }
  EXPECT_TRUE(Checked(app.Control(winshell::IdMode0)));
  HWND target = app.Control(winshell::IdTarget);
  EXPECT_FALSE(IsWindowVisible(target));
  EXPECT_EQ(ComboEntries(target), std::vector<std::string>{"（更新ボタンで一覧を取得）"});
  EXPECT_EQ(ComboSelection(target), CB_ERR);

  EXPECT_TRUE(WaitFor([&] { return Focus(win) == app.Control(winshell::IdKey); }));
  EXPECT_TRUE(WaitFor([] { return TrayIconCount() == 1; }));
}

// A copy of the program with no FFmpeg beside it nor on its search path:
// the window says what to do above everything else, with the button that
// opens the folder; a press fails in words and leaves the window up; with
// ffmpeg.exe put beside it, the next press starts and the notice goes.
TEST(AppWin32, WithoutFFmpegTheWindowSaysSoAndTheNextPressFindsIt) {
  const auto folder = fake::MakeTempDir("wrenfield-no-ffmpeg");
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeAfter{folder};  // once the program has ended
  std::filesystem::copy_file(driver::OwnFolder() / "wrenfield-share.exe", folder / "wrenfield-share.exe");
  fake::ScopedEnv path("PATH", "C:\\windows\\system32;C:\\windows");
  App app(R"({"stream_key": "drv-key-1"})", 0, L"", {}, folder / "wrenfield-share.exe");
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  HWND notice = app.Control(winshell::IdFFmpegNotice);
  HWND open = app.Control(winshell::IdOpenFolder);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(notice) && IsWindowVisible(open); })) << "no notice";
  EXPECT_EQ(Text(notice), session::MsgFFmpegMissingWindows);
  EXPECT_EQ(Text(open), "フォルダーを開く");
  EXPECT_TRUE(IsWindowEnabled(open));
  // Above the key row, the button beside the text, and all within the window.
  RECT n{}, o{}, k{}, client{};
  GetWindowRect(notice, &n);
  GetWindowRect(open, &o);
  GetWindowRect(app.Control(winshell::IdKey), &k);
  EXPECT_LE(n.bottom, k.top);
  EXPECT_LE(n.right, o.left);
  EXPECT_LE(o.bottom, k.top);
  GetClientRect(win, &client);
  EXPECT_EQ(client.bottom, 400);
  RECT stop{};
  GetWindowRect(app.Control(winshell::IdStop), &stop);
  MapWindowPoints(nullptr, win, reinterpret_cast<POINT*>(&stop), 2);
  EXPECT_LE(stop.bottom, client.bottom);

  // The button shows the program's own folder: an Explorer window named after it.
  Click(open);
  HWND explorer = nullptr;
  EXPECT_TRUE(WaitFor(
      [&] {
        explorer = FindWindowW(nullptr, folder.filename().wstring().c_str());
        return explorer != nullptr && IsWindowVisible(explorer);
      },
      20s))
      << "no Explorer window for " << folder.filename().string();
  if (explorer != nullptr) {
    PostMessageW(explorer, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(explorer); }, 10s)) << "the Explorer window stays";
  }

  Click(app.Control(winshell::IdStart));
  const std::string failed = std::string(session::MsgStartFailedPrefix) + session::CauseNoFFmpeg;
  EXPECT_TRUE(statusIs(app, failed)) << status(app);
  EXPECT_TRUE(IsWindowVisible(win));
  EXPECT_TRUE(IsWindowVisible(notice));
  EXPECT_FALSE(fake::ReadPidFile(app.FFmpegPidFile(), 0ms).has_value());

  std::filesystem::copy_file(driver::OwnFolder() / "ffmpeg.exe", folder / "ffmpeg.exe");
  Click(app.Control(winshell::IdStart));
  EXPECT_TRUE(statusIs(app, "配信中")) << status(app);
  EXPECT_FALSE(IsWindowVisible(notice));
  EXPECT_FALSE(IsWindowVisible(open));
  EXPECT_TRUE(fake::ReadPidFile(app.FFmpegPidFile(), 10s).has_value());
  Click(app.Control(winshell::IdStop));
  EXPECT_TRUE(statusIs(app, "停止中")) << status(app);
}

TEST(AppWin32, TabWalksTheControlsInOrder) {
  App app;
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Focus(win) == app.Control(winshell::IdKey); }));
  // The target row and the microphones are hidden and stop is disabled, so
  // Tab skips them.
  const int order[] = {winshell::IdNVENC, winshell::IdMode0, winshell::IdCopy,
                       winshell::IdSound, winshell::IdStart, winshell::IdKey};
  for (int id : order) {
    Press(Focus(win), VK_TAB);
    EXPECT_TRUE(WaitFor([&] { return Focus(win) == app.Control(id); }, 5s)) << "control " << id;
  }
}

// The sound row fits beside the copy button, the window keeping its height;
// a choice made there is saved beside config.json, and the next start opens
// with it; the row is locked while streaming.
TEST(AppWin32, TheSoundRowBesideTheCopyButtonSavesItsChoice) {
  {
    App app;
    HWND win = app.Window();
    ASSERT_NE(win, nullptr);
    HWND choice = app.Control(winshell::IdSound);
    HWND mic = app.Control(winshell::IdMic);
    const auto soundFile = app.ConfigFile().parent_path() / "sound.json";
    EXPECT_EQ(ComboEntries(choice),
              (std::vector<std::string>{"なし", "パソコンの音", "マイク", "パソコンの音とマイク"}));
    EXPECT_EQ(ComboSelection(choice), 0);
    EXPECT_FALSE(IsWindowVisible(mic));
    EXPECT_FALSE(std::filesystem::exists(soundFile));

    // As a pick in the open list reports it; handled before SendMessage returns.
    auto choose = [&](int index) {
      SendMessageW(choice, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
      SendMessageW(win, WM_COMMAND, MAKEWPARAM(winshell::IdSound, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(choice));
    };
    auto savedSource = [&] {
      std::ifstream f(soundFile, std::ios::binary);
      if (!f) return std::string("<no file>");
      return nlohmann::json::parse(f, nullptr, false).value("source", "<no source>");
    };
    auto rectOf = [&](int id) {
      RECT r{};
      GetWindowRect(app.Control(id), &r);
      MapWindowPoints(nullptr, win, reinterpret_cast<POINT*>(&r), 2);
      return r;
    };

    choose(1);
    EXPECT_EQ(savedSource(), "computer");
    EXPECT_FALSE(IsWindowVisible(mic));

    choose(2);
    EXPECT_EQ(savedSource(), "mic");
    EXPECT_EQ(ComboSelection(choice), 2);
    EXPECT_TRUE(IsWindowVisible(mic));
    // One line: the copy button, the label, the choices, the microphones, left
    // to right, sharing a middle, all inside the window, which keeps its size.
    RECT client{};
    GetClientRect(win, &client);
    EXPECT_EQ(client.bottom, 400);
    const RECT copy = rectOf(winshell::IdCopy), label = rectOf(winshell::IdSoundLabel),
               list = rectOf(winshell::IdSound), mics = rectOf(winshell::IdMic);
    EXPECT_LE(copy.right, label.left);
    EXPECT_LE(label.right, list.left);
    EXPECT_LE(list.right, mics.left);
    EXPECT_LE(mics.right, client.right);
    EXPECT_GE(mics.right - mics.left, 96);
    for (const RECT& r : {label, list, mics})
      EXPECT_NEAR((r.top + r.bottom) / 2, (copy.top + copy.bottom) / 2, 1);
    EXPECT_LE(rectOf(winshell::IdStop).bottom, client.bottom);

    choose(0);
    EXPECT_EQ(savedSource(), "none");
    EXPECT_FALSE(IsWindowVisible(mic));

    enterKey(app);
    startStream(app);
    EXPECT_FALSE(IsWindowEnabled(choice));
  }  // one instance at a time

  // A start with the saved choice opens with it.
  App again(std::nullopt, 0, L"", [](const std::filesystem::path& appData) {
    std::filesystem::create_directories(appData / "WrenfieldShare");
    std::ofstream(appData / "WrenfieldShare" / "sound.json") << R"({"source":"computer"})";
  });
  ASSERT_NE(again.Window(), nullptr);
  // Shown once the session has listed the microphones.
  EXPECT_TRUE(WaitFor([&] { return ComboSelection(again.Control(winshell::IdSound)) == 1; }))
      << ComboSelection(again.Control(winshell::IdSound));
  EXPECT_FALSE(IsWindowVisible(again.Control(winshell::IdMic)));
}

TEST(AppWin32, RefusesAStartWithoutKeyOrTargetAndChangesNothingElse) {
  App app;
  ASSERT_NE(app.Window(), nullptr);
  SetClipboardText("before");

  Click(app.Control(winshell::IdStart));
  EXPECT_EQ(status(app), "⚠ ストリームキーを入力してください");
  EXPECT_TRUE(IsWindowVisible(app.Window()));
  EXPECT_TRUE(IsWindowEnabled(app.Control(winshell::IdStart)));
  // The message gives way to the state's text after 4 s.
  EXPECT_TRUE(statusIs(app, "停止中", 8s));

  // Window mode with nothing chosen.
  enterKey(app);
  Click(app.Control(winshell::IdMode0 + 2));
  ASSERT_TRUE(Checked(app.Control(winshell::IdMode0 + 2)));
  EXPECT_TRUE(IsWindowVisible(app.Control(winshell::IdTarget)));
  Click(app.Control(winshell::IdStart));
  EXPECT_EQ(status(app), "⚠ キャプチャするウィンドウを選択してください");

  EXPECT_TRUE(fake::ReadRecord(app.RecordFile()).empty());
  EXPECT_FALSE(std::filesystem::exists(app.ConfigFile()));
  EXPECT_EQ(ClipboardText(), "before");
  EXPECT_TRUE(IsWindowVisible(app.Window()));
}

TEST(AppWin32, ClickingTheSelectedModeClearsItAndTheRowFollowsTheMode) {
  App app;
  ASSERT_NE(app.Window(), nullptr);
  HWND desktop = app.Control(winshell::IdMode0);
  HWND window = app.Control(winshell::IdMode0 + 2);
  HWND row = app.Control(winshell::IdTarget);

  Click(desktop);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Checked(app.Control(winshell::IdMode0 + i))) << i;
  Click(desktop);
  EXPECT_TRUE(Checked(desktop));

  Click(window);
  EXPECT_TRUE(Checked(window));
  EXPECT_FALSE(Checked(desktop));
  EXPECT_TRUE(IsWindowVisible(row));
  // The refresh lists the visible titled windows: ours among them.
  ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(app.Control(winshell::IdRefresh)) != FALSE; }));
  const auto entries = ComboEntries(row);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Wrenfield Share"), entries.end());
  EXPECT_EQ(ComboSelection(row), CB_ERR);

  Click(window);  // cleared: no target needed, the row goes
  EXPECT_FALSE(Checked(window));
  EXPECT_FALSE(IsWindowVisible(row));
}

// Focus alone must not choose a mode: a plain radio button reports a click
// when it gets the focus while unchecked.
TEST(AppWin32, AClearedModeStaysClearedWhenItsButtonGetsTheFocusAgain) {
  App app;
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  HWND window = app.Control(winshell::IdMode0 + 2);
  HWND row = app.Control(winshell::IdTarget);
  auto noneChecked = [&] {
    for (int i = 0; i < 4; ++i) {
      if (Checked(app.Control(winshell::IdMode0 + i))) return false;
    }
    return true;
  };

  Click(window);
  ASSERT_TRUE(Checked(window));
  ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(app.Control(winshell::IdRefresh)) != FALSE; }));
  Click(window);
  ASSERT_TRUE(noneChecked());
  ASSERT_FALSE(IsWindowVisible(row));
  // The list goes empty again only through a new refresh.
  SendMessageTimeoutW(row, CB_RESETCONTENT, 0, 0, SMTO_NORMAL, 5000, nullptr);

  // Away to another window and back: the focus returns to the cleared mode.
  HWND other = CreateWindowExW(0, L"Static", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == other; }, 5s));
  SetForegroundWindow(win);
  ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == win; }, 5s));
  DestroyWindow(other);
  EXPECT_TRUE(WaitFor([&] { return Focus(win) == window; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(noneChecked());
  EXPECT_FALSE(IsWindowVisible(row));
  EXPECT_EQ(ComboEntries(row).size(), 0u);

  // Tab round to the group: it enters at the first mode, unchecked.
  for (int i = 0; i < 8 && Focus(win) != app.Control(winshell::IdMode0); ++i) {
    Press(Focus(win), VK_TAB);
    WaitFor([&] { return Focus(win) != nullptr; }, 1s);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(Focus(win), app.Control(winshell::IdMode0));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(noneChecked());
  EXPECT_FALSE(IsWindowVisible(row));

  // A real click still chooses.
  Click(window);
  EXPECT_TRUE(Checked(window));
  EXPECT_TRUE(IsWindowVisible(row));
}

// Showing and hiding the target row moves the rows below it; what is on the
// screen then must be what a full repaint draws, with nothing left behind.
TEST(AppWin32, TheTargetRowComingAndGoingLeavesNoStalePaint) {
  App app(R"({"stream_key": "drv-key-1"})");
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  SetForegroundWindow(win);
  ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == win; }, 5s));
  // The caret blinks; the focus goes to a button.
  HWND window = app.Control(winshell::IdMode0 + 2);
  HWND monitor = app.Control(winshell::IdMode0 + 1);
  RepaintAll(win);

  struct Step {
    HWND click;
    bool rowShown;
  };
  const Step steps[] = {
      {window, true}, {window, false}, {monitor, true}, {app.Control(winshell::IdMode0), false}};
  for (const auto& step : steps) {
    Click(step.click);
    ASSERT_TRUE(WaitFor(
        [&] { return (IsWindowVisible(app.Control(winshell::IdTarget)) != FALSE) == step.rowShown; }));
    WaitFor([&] { return IsWindowEnabled(app.Control(winshell::IdRefresh)) != FALSE || !step.rowShown; });
    std::this_thread::sleep_for(700ms);
    const auto seen = ScreenPixels(win);
    RepaintAll(win);
    const auto fresh = ScreenPixels(win);
    EXPECT_EQ(DifferentPixels(seen, fresh), 0u) << "row shown: " << step.rowShown;
  }
}

TEST(AppWin32, CopyPutsTheViewerAddressOnTheClipboardForTwoSeconds) {
  App app;
  ASSERT_NE(app.Window(), nullptr);
  HWND copy = app.Control(winshell::IdCopy);
  SetClipboardText("before");

  Click(copy);  // empty entry: nothing happens
  EXPECT_EQ(ClipboardText(), "before");
  EXPECT_EQ(Text(copy), "URLをコピー");

  enterKey(app);
  Click(copy);
  EXPECT_EQ(ClipboardText(), kViewURL);
  EXPECT_EQ(Text(copy), "✓ コピー完了");
  EXPECT_TRUE(WaitFor([&] { return Text(copy) == "URLをコピー"; }, 5s));
}

TEST(AppWin32, EnterStartsTheStreamWhichStopAndTheTrayQuitEnd) {
  App app;
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  SetClipboardText("before");
  enterKey(app);

  // Enter in the key entry presses the default button, start.
  Press(app.Control(winshell::IdKey), VK_RETURN);
  ASSERT_TRUE(statusIs(app, "配信中")) << status(app);
  auto record = fake::ReadRecord(app.RecordFile());
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0], kDesktopLine);
  EXPECT_EQ(savedKey(app), kKey);
  EXPECT_EQ(ClipboardText(), kViewURL);
  EXPECT_FALSE(IsWindowVisible(win));  // put away into the tray
  EXPECT_FALSE(IsWindowEnabled(app.Control(winshell::IdStart)));
  EXPECT_TRUE(IsWindowEnabled(app.Control(winshell::IdStop)));
  EXPECT_FALSE(IsWindowEnabled(app.Control(winshell::IdKey)));

  // A left click on the tray icon brings the window back; the stream goes on.
  PostMessageW(win, WM_APP + 1, 0, WM_LBUTTONUP);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(win) != FALSE; }));
  const auto ffmpeg = fake::ReadPidFile(app.FFmpegPidFile(), 5s);
  ASSERT_TRUE(ffmpeg.has_value());

  Click(app.Control(winshell::IdStop));
  EXPECT_TRUE(statusIs(app, "停止中"));
  EXPECT_TRUE(fake::ProcessGone(*ffmpeg, 10s));
  EXPECT_TRUE(IsWindowEnabled(app.Control(winshell::IdStart)));
  EXPECT_FALSE(IsWindowEnabled(app.Control(winshell::IdStop)));

  // Streaming again, "終了" stops FFmpeg and ends the program with 0.
  std::filesystem::remove(app.FFmpegPidFile());
  const std::int64_t second = startStream(app);
  chooseFromTrayMenu(app, /*quit=*/true);
  EXPECT_EQ(app.WaitExit(15s), 0u);
  EXPECT_TRUE(fake::ProcessGone(second, 10s));
  EXPECT_TRUE(WaitFor([] { return TrayIconCount() == 0; }));
}

TEST(AppWin32, ClosingHidesAndTheTrayMenuShowsTheSameWindow) {
  App app(R"({"stream_key": "drv-key-1"})");
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  EXPECT_EQ(Text(app.Control(winshell::IdKey)), kKey);
  EXPECT_EQ(Text(app.Control(winshell::IdURL)), kViewURL);

  SendMessageTimeoutW(win, WM_CLOSE, 0, 0, SMTO_NORMAL, 5000, nullptr);
  EXPECT_TRUE(WaitFor([&] { return !IsWindowVisible(win); }));
  EXPECT_EQ(app.WaitExit(500ms), std::nullopt);

  chooseFromTrayMenu(app, /*quit=*/false);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(win) != FALSE; }));
  EXPECT_EQ(Text(app.Control(winshell::IdKey)), kKey);
}

TEST(AppWin32, TheSessionsEndStopsTheStreamAndExitsWithZero) {
  App app;
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  enterKey(app);
  const std::int64_t ffmpeg = startStream(app);

  DWORD_PTR answer = 0;
  SendMessageTimeoutW(win, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
  EXPECT_EQ(answer, TRUE);
  SendMessageTimeoutW(win, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, nullptr);
  // By the time the message is answered FFmpeg is gone.
  EXPECT_TRUE(fake::ProcessGone(ffmpeg, 0ms));
  EXPECT_EQ(app.WaitExit(10s), 0u);
}

TEST(AppWin32, ASecondStartShowsTheFirstWindowAndEnds) {
  App first;
  HWND win = first.Window();
  ASSERT_NE(win, nullptr);
  SendMessageTimeoutW(win, WM_CLOSE, 0, 0, SMTO_NORMAL, 5000, nullptr);
  ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(win); }));

  App second;
  EXPECT_EQ(second.WaitExit(15s), 0u);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(win) != FALSE; }));
  EXPECT_EQ(first.WaitExit(0ms), std::nullopt);
}

// Wine takes the scale from this setting when a program starts.
class ScopedLogPixels {
 public:
  explicit ScopedLogPixels(DWORD dpi) {
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key_, nullptr);
    DWORD size = sizeof old_;
    had_ = RegQueryValueExW(key_, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&old_), &size) ==
           ERROR_SUCCESS;
    RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
  }
  ~ScopedLogPixels() {
    if (had_) {
      RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old_), sizeof old_);
    } else {
      RegDeleteValueW(key_, L"LogPixels");
    }
    RegCloseKey(key_);
  }

 private:
  HKEY key_ = nullptr;
  DWORD old_ = 0;
  bool had_ = false;
};

TEST(AppWin32, At150PercentTheContentIsScaled) {
  RECT at96{};
  {
    App app;
    ASSERT_NE(app.Window(), nullptr);
    GetClientRect(app.Window(), &at96);
    SendMessageTimeoutW(app.Window(), WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 10000, nullptr);
    ASSERT_EQ(app.WaitExit(10s), 0u);
  }
  ScopedLogPixels scale(144);
  App app;
  ASSERT_NE(app.Window(), nullptr);
  RECT at144{};
  GetClientRect(app.Window(), &at144);
  EXPECT_EQ(at144.bottom, 600);
  EXPECT_GE(at144.right, 660);
  // Text is measured at the new size, so the width follows only roughly.
  EXPECT_NEAR(at144.right, at96.right * 3 / 2, at96.right / 10);
  RECT dot{};
  GetClientRect(app.Control(winshell::IdDot), &dot);
  EXPECT_EQ(dot.right, 21);
  EXPECT_EQ(dot.bottom, 21);
}

}  // namespace
