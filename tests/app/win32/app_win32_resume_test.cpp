// The real wrenfield-share.exe as the login starts it: with the resume
// argument, a saved key and no window; and the tray item that registers it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "autostart/autostart.h"
#include "driver.h"
#include "fake_ffmpeg/fake_support.h"
#include "main_window.h"
#include "platform/executable_path.h"
#include "platform/wide_string.h"
#include "session/unattended.h"

namespace {

using namespace driver;
using namespace std::chrono_literals;

// Two tests compare the settings file with this literal byte for byte, so the program may read it
// but not rewrite it, not even with the same key and other spacing.
constexpr const char* kConfig = R"({"stream_key": "drv-key-1"})";

// Binary mode keeps line endings as they are on disk, so a comparison sees the exact bytes. A file
// that cannot be opened gives an empty string, which then fails the comparison with kConfig.
std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// AnyWindow is used because the window must exist here without being shown; its controls can still
// be read while it is hidden.
TEST(AppWin32Resume, StreamsTheRecordedChoiceWithTheSavedKeyAndNoWindow) {
  App app(kConfig, 0, L"--resume desktop --gpu");
  HWND win = app.AnyWindow();
  ASSERT_NE(win, nullptr);
  // Waiting for the live status first means FFmpeg has been started by the time its recorded
  // arguments are read.
  ASSERT_TRUE(WaitFor([&] { return Text(GetDlgItem(win, winshell::IdStatus)) == "配信中"; }, 20s))
      << Text(GetDlgItem(win, winshell::IdStatus));
  const auto record = fake::ReadRecord(app.RecordFile());
  ASSERT_FALSE(record.empty());
  // With the GPU the ddagrab frames go straight to h264_nvenc, so the filter has no hwdownload
  // step. At 10 frames a second, "-g 20" puts a keyframe every 2 seconds. The last argument ends
  // in the key from kConfig, which shows that the saved key was used.
  const std::vector<std::string> nvencDesktop = {"-filter_complex",
                                                 "ddagrab=output_idx=0:framerate=10",
                                                 "-c:v",
                                                 "h264_nvenc",
                                                 "-preset",
                                                 "p1",
                                                 "-tune",
                                                 "ll",
                                                 "-rc",
                                                 "cbr",
                                                 "-b:v",
                                                 "1000k",
                                                 "-g",
                                                 "20",
                                                 "-bf",
                                                 "0",
                                                 "-f",
                                                 "flv",
                                                 "rtmp://127.0.0.1:1935/live/drv-key-1"};
  // Whole argument lists are compared, so an extra, missing or reordered argument fails the test
  // too.
  EXPECT_EQ(record[0], nvencDesktop);
  // Opened, the window reads as the user chose.
  EXPECT_TRUE(Checked(GetDlgItem(win, winshell::IdMode0)));
  EXPECT_TRUE(Checked(GetDlgItem(win, winshell::IdNVENC)));
  // Hidden and minimised are separate states: a minimised window would still have a taskbar
  // button, so both are ruled out.
  EXPECT_FALSE(IsWindowVisible(win));
  EXPECT_FALSE(IsIconic(win));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(win, winshell::IdStart)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(win, winshell::IdStop)));
  EXPECT_GE(TrayIconCount(), 1);
  // The settings are read, never written back.
  EXPECT_EQ(fileBytes(app.ConfigFile()), kConfig);

  // A copy started by hand shows the running one's window.
  App second;
  // The second copy must end by itself with 0, while the handle checked next still belongs to the
  // first. The status is read again afterwards because showing the window must not interrupt the
  // stream.
  EXPECT_EQ(second.WaitExit(15s), 0u);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(win) != FALSE; }));
  EXPECT_EQ(Text(GetDlgItem(win, winshell::IdStatus)), "配信中");
}

// A window by its title: streamed, and shown chosen in the window's list, so a
// stop and a start stream the same window again.
TEST(AppWin32Resume, AResumedWindowIsTheOneChosenInTheWindow) {
  // The title mixes spaces, quotes and Japanese text, so it tests both the quoting of the command
  // line and the conversion between UTF-16 and UTF-8.
  const wchar_t* title = L"再開 \"窓\" テスト";
  HWND own = CreateWindowExW(0, L"Static", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 240, nullptr,
                             nullptr, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  // After C++ escaping the command line holds \" around 窓, which Windows argument parsing turns
  // back into plain quotes. The outer quotes keep the spaces inside one argument.
  App app(kConfig, 0, L"--resume window --target \"再開 \\\"窓\\\" テスト\"");
  HWND win = app.AnyWindow();
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Text(GetDlgItem(win, winshell::IdStatus)) == "配信中"; }, 20s))
      << Text(GetDlgItem(win, winshell::IdStatus));
  EXPECT_TRUE(Checked(GetDlgItem(win, winshell::IdMode0 + 2)));
  EXPECT_FALSE(Checked(GetDlgItem(win, winshell::IdNVENC)));
  HWND list = GetDlgItem(win, winshell::IdTarget);
  const std::string want = platform::narrow(title);
  // Entries and selection are fetched by separate calls while the program may still be filling the
  // list, so the index is checked against both ends before use. No selection is -1.
  ASSERT_TRUE(WaitFor([&] {
    const auto entries = ComboEntries(list);
    const int sel = ComboSelection(list);
    return sel >= 0 && sel < static_cast<int>(entries.size()) && entries[static_cast<std::size_t>(sel)] == want;
  })) << ComboSelection(list);

  // This start comes from the button, so it uses what the window's controls hold rather than the
  // resume arguments. A title that was streamed but not selected in the list would show up here.
  Click(GetDlgItem(win, winshell::IdStop));
  ASSERT_TRUE(WaitFor([&] { return Text(GetDlgItem(win, winshell::IdStatus)) == "停止中"; }));
  Click(GetDlgItem(win, winshell::IdStart));
  ASSERT_TRUE(WaitFor([&] { return Text(GetDlgItem(win, winshell::IdStatus)) == "配信中"; }, 20s))
      << Text(GetDlgItem(win, winshell::IdStatus));
  const auto record = fake::ReadRecord(app.RecordFile());
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[1], record[0]);
  // The search is for one whole argument, so the quotes in the title must reach FFmpeg without any
  // escaping left in them.
  EXPECT_NE(std::find(record[1].begin(), record[1].end(), "title=" + want), record[1].end());
  DestroyWindow(own);
}

// A window opened after the login is not in the first list; a refresh that
// finds it chooses it in the window.
TEST(AppWin32Resume, AResumedWindowNotYetOpenIsSelectedOnceListed) {
  // This window gives the first listing something to show. Without it, an empty selection could
  // just mean that the list had not been filled yet.
  HWND other = CreateWindowExW(0, L"Static", L"ほかの窓", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 240,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  App app(kConfig, 0, L"--resume window --target \"遅れて開く窓\"");
  HWND win = app.AnyWindow();
  ASSERT_NE(win, nullptr);
  HWND list = GetDlgItem(win, winshell::IdTarget);
  auto listed = [&](const std::string& title) {
    const auto entries = ComboEntries(list);
    return std::find(entries.begin(), entries.end(), title) != entries.end();
  };
  // Describes the window's state for failure messages; GoogleTest evaluates the streamed text only
  // when the assertion fails.
  auto seen = [&] {
    std::string all = "status: " + Text(GetDlgItem(win, winshell::IdStatus)) +
                      "; refresh: " + Text(GetDlgItem(win, winshell::IdRefresh)) + "; listed:";
    for (const auto& e : ComboEntries(list)) all += " [" + e + "]";
    return all;
  };
  ASSERT_TRUE(WaitFor([&] { return listed("ほかの窓"); })) << seen();
  // The list is filled but the wanted title is not in it, so nothing may be selected in its place.
  EXPECT_EQ(ComboSelection(list), -1);
  Click(GetDlgItem(win, winshell::IdStop));
  ASSERT_TRUE(WaitFor([&] { return Text(GetDlgItem(win, winshell::IdStatus)) == "停止中"; }))
      << Text(GetDlgItem(win, winshell::IdStatus));

  // The window has to exist before the refresh is clicked, or that refresh could not list it.
  HWND late = CreateWindowExW(0, L"Static", L"遅れて開く窓", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 240,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(late, nullptr);
  Click(GetDlgItem(win, winshell::IdRefresh));
  ASSERT_TRUE(WaitFor([&] { return listed("遅れて開く窓"); })) << seen();
  const auto entries = ComboEntries(list);
  const int sel = ComboSelection(list);
  // This must stop the test before the lookup: -1 cast to std::size_t would index far beyond the
  // list.
  ASSERT_GE(sel, 0);
  EXPECT_EQ(entries[static_cast<std::size_t>(sel)], "遅れて開く窓");
  DestroyWindow(late);
  DestroyWindow(other);
}

// The second entry of the tray menu, chosen by keyboard.
void chooseStartAtLogin(HWND win) {
  // The message is posted, not sent, because an open menu runs its own message loop and a sent
  // message could block until the menu closes. "#32768" is the window class Windows gives to
  // menus.
  PostMessageW(win, WM_APP + 1, 0, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(
      WaitFor([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }));
  // The first Down highlights the first entry and the second Down moves to the second, which
  // Return then chooses.
  PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  // Waiting for the menu to go keeps a following call from finding this one instead of its own. A
  // failed assertion in this helper returns only from the helper; the calling test goes on.
  ASSERT_TRUE(WaitFor([&] { return FindWindowW(L"#32768", nullptr) == nullptr || !IsWindowVisible(menu); }));
}

// Reads the raw registry value, independently of the autostart functions under test. Any failure
// gives nullopt, so a value of another type, or one over 2047 characters, looks the same as an
// absent one.
std::optional<std::wstring> runValue() {
  wchar_t value[2048] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Wrenfield Share",
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

// Derived from the test's own executable, so both programs must sit in the same folder for the
// registration checks to match.
std::filesystem::path programBesideUs() {
  return platform::executablePath()->parent_path() / "wrenfield-share.exe";
}

TEST(AppWin32Resume, TheTrayItemWritesTheRunValueAndRemovesIt) {
  // The Run value belongs to the user's account, not to the App's temporary folder. One left by an
  // earlier run would make the first choice of the item remove it instead of writing it.
  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  App app(kConfig);
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  // Set for this process, so that the autostart calls below look for the choice file in the folder
  // the running program uses.
  fake::ScopedEnv appData("AppData", platform::utf8Path(app.Dir() / "appdata"));
  const auto program = programBesideUs();
  chooseStartAtLogin(win);
  ASSERT_TRUE(WaitFor([&] { return autostart::Registered(program).has_value(); }));
  EXPECT_EQ(autostart::Registered(program), autostart::Choice{});
  const auto line = runValue();
  ASSERT_TRUE(line);
  // The program and the one fixed argument; the choice in its own file.
  EXPECT_EQ(line->substr(line->size() - std::wstring(L"wrenfield-share.exe\" --resume").size()),
            L"wrenfield-share.exe\" --resume");
  EXPECT_LE(line->size(), autostart::MaxRunValueChars);
  EXPECT_EQ(line->find(L"drv-key-1"), std::wstring::npos);  // the key stays in the settings
  EXPECT_EQ(autostart::LoadChoice(), autostart::Choice{});

  chooseStartAtLogin(win);
  EXPECT_TRUE(WaitFor([&] { return !autostart::Registered(program).has_value(); }));
  // Registered can also be empty when the value names another program, so the raw value is read to
  // prove that it was deleted.
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_EQ(fileBytes(app.ConfigFile()), kConfig);
}

// A Run value an older copy wrote from another folder, since deleted, shows
// the item unchecked: choosing it registers this program instead of removing
// anything.
TEST(AppWin32Resume, ARegistrationOfACopyThatIsGoneIsRepairedByTheTrayItem) {
  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  App app(kConfig);
  HWND win = app.Window();
  ASSERT_NE(win, nullptr);
  fake::ScopedEnv appData("AppData", platform::utf8Path(app.Dir() / "appdata"));
  const auto older = app.Dir() / "old version" / "wrenfield-share.exe";
  std::filesystem::create_directories(older.parent_path());
  std::filesystem::copy_file(programBesideUs(), older);
  // The recorded choice is a camera, unlike the window's own, so the final comparison shows that
  // the choice was replaced along with the path. The copy is deleted only after it is registered,
  // which leaves the Run value naming a missing program.
  ASSERT_EQ(autostart::Register(older, autostart::Choice{autostart::Kind::Camera, "cam", false}), std::nullopt);
  std::filesystem::remove_all(older.parent_path());

  chooseStartAtLogin(win);
  const auto program = programBesideUs();
  ASSERT_TRUE(WaitFor([&] { return autostart::Registered(program).has_value(); })) << platform::narrow(
      runValue().value_or(L"(none)"));
  // The window's choice now: the whole desktop.
  EXPECT_EQ(autostart::Registered(program), autostart::Choice{});
  (void)autostart::Unregister();
}

// Started as the login starts it: the program and "--resume", as the Run
// value says; the choice comes from its file.
TEST(AppWin32Resume, StartedAsTheRunValueSaysItStreamsTheRecordedChoice) {
  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  // The callback prepares the App's data folder and has to register before the program starts,
  // since "--resume" alone carries no choice. The override of AppData ends with the callback.
  App app(kConfig, 0, L"--resume", [](const std::filesystem::path& appData) {
    fake::ScopedEnv env("AppData", platform::utf8Path(appData));
    // GPU encoding is chosen because it differs from the default: h264_nvenc in the record can
    // then only come from the choice file.
    ASSERT_EQ(autostart::Register(programBesideUs(), autostart::Choice{autostart::Kind::Desktop, "", true}),
              std::nullopt);
    EXPECT_EQ(runValue(), L"\"" + programBesideUs().wstring() + L"\" --resume");
  });
  HWND win = app.AnyWindow();
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Text(GetDlgItem(win, winshell::IdStatus)) == "配信中"; }, 20s))
      << Text(GetDlgItem(win, winshell::IdStatus));
  const auto record = fake::ReadRecord(app.RecordFile());
  ASSERT_FALSE(record.empty());
  EXPECT_NE(std::find(record[0].begin(), record[0].end(), "h264_nvenc"), record[0].end());
  EXPECT_FALSE(IsWindowVisible(win));
  EXPECT_TRUE(Checked(GetDlgItem(win, winshell::IdNVENC)));
  (void)autostart::Unregister();
}

TEST(AppWin32Resume, StartedWithResumeButNoChoiceItShowsTheWindowAndSaysWhy) {
  App app(kConfig, 0, L"--resume");
  HWND win = app.Window();  // shown
  ASSERT_NE(win, nullptr);
  // Compared in full, so the user must see both the general prefix and the specific reason.
  const std::string want = std::string(session::MsgResumeProblemPrefix) + autostart::MsgChoiceUnreadable;
  EXPECT_TRUE(WaitFor([&] { return Text(GetDlgItem(win, winshell::IdStatus)) == want; }))
      << Text(GetDlgItem(win, winshell::IdStatus));
  // Checked after the message has appeared, when the program has already decided. The key is
  // saved, so only the missing choice keeps FFmpeg from starting.
  EXPECT_TRUE(fake::ReadRecord(app.RecordFile()).empty());
}

}  // namespace
