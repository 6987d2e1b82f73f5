// The Windows shell's own parts, in-process: line breaking of the address,
// the choice of the text face, the tray menu and the UI-thread loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fonts.h"
#include "main_window.h"
#include "platform/wide_string.h"
#include "session/decisions.h"
#include "session/session.h"
#include "tray.h"
#include "ui_loop.h"
#include "wrap.h"

namespace {

using namespace std::chrono_literals;

// ---- BreakAnywhere ---------------------------------------------------------

struct WrapCase {
  const char* name;
  std::wstring text;
  std::size_t perLine;  // units that fit in a line
  std::vector<std::size_t> starts;
};

TEST(BreakAnywhere, BreaksWhereTheLineIsFull) {
  const std::wstring smiley = L"\U0001F600";  // a surrogate pair
  // In the row "ab", smiley, "cd" at 3 units a line, a full first line would end at 3, between the
  // halves of the pair, so the break moves back to 2. The next line takes both halves and "c",
  // which puts the last start at 5.
  const WrapCase cases[] = {
      {"empty", L"", 5, {0}},
      {"fits", L"abcd", 4, {0}},
      {"inside a word, not at the slash", L"rtspt://h/live/key", 7, {0, 7, 14}},
      {"too narrow for one character", L"abc", 0, {0, 1, 2}},
      {"pair kept whole at the end of a line", L"ab" + smiley + L"cd", 3, {0, 2, 5}},
      {"pair kept whole when nothing fits", smiley + L"x", 1, {0, 2}},
  };
  for (const auto& c : cases) {
    // Stands in for measuring text: given what is left, it says how many units fit, never more
    // than there are. When it answers 0, or 1 before a pair, BreakAnywhere must still take one
    // whole character, or it would not advance.
    const auto fit = [&](std::wstring_view rest) { return std::min(rest.size(), c.perLine); };
    EXPECT_EQ(winshell::BreakAnywhere(c.text, fit), c.starts) << c.name;
  }
}

// ---- fonts -----------------------------------------------------------------

TEST(ChooseFace, PrefersTheWindowsFacesThenAJapaneseSansFace) {
  struct Case {
    std::vector<std::wstring> installed;
    std::wstring chosen;
  };
  // The order of the installed list does not decide: Yu Gothic UI wins from third place in the
  // first row. Names starting with "@" are the vertical variants of a face and are passed over
  // even when they come first. An empty list gives an empty name.
  const Case cases[] = {
      {{L"Arial", L"Meiryo UI", L"Yu Gothic UI", L"MS UI Gothic"}, L"Yu Gothic UI"},
      {{L"MS UI Gothic", L"Meiryo UI"}, L"Meiryo UI"},
      {{L"Noto Sans CJK JP", L"MS UI Gothic"}, L"MS UI Gothic"},
      {{L"@Noto Sans CJK JP", L"Noto Serif CJK JP", L"Noto Sans CJK JP"}, L"Noto Sans CJK JP"},
      {{L"Some Face", L"Noto Serif CJK JP"}, L"Noto Serif CJK JP"},
      {{L"@Vertical", L"Some Face"}, L"Some Face"},
      {{}, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(winshell::ChooseFace(c.installed), c.chosen);
}

// Missing glyphs draw as empty boxes. Standard controls draw with the text
// face alone; the buttons drawn here take what it lacks from the symbol face.
TEST(ChooseFace, TheInstalledFacesDrawEveryCharacterOfTheWindow) {
  const std::wstring face = winshell::ChooseFace(winshell::InstalledJapaneseFaces());
  ASSERT_FALSE(face.empty()) << "no face for Japanese is installed";
  winshell::FontSet fonts(face, winshell::PickSymbolFace(), 96);
  // A memory DC is enough to ask for glyphs, so the test needs no window.
  HDC dc = CreateCompatibleDC(nullptr);

  // Returns the characters of `text` that `font` cannot draw. As the result is itself a text, it
  // can be passed to a second call with another font.
  auto missing = [&](HFONT font, const std::wstring& text) {
    // GetGlyphIndicesW answers for the font selected into the DC, so the selection has to come
    // first.
    SelectObject(dc, font);
    std::vector<WORD> glyphs(text.size());
    // With this flag a character without a glyph comes back as 0xFFFF; without it the font's
    // default glyph would be returned and nothing would seem missing.
    GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                     GGI_MARK_NONEXISTING_GLYPHS);
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (glyphs[i] == 0xFFFF && text[i] != L' ') out += text[i];
    return out;
  };

  std::wstring standard = std::wstring(winshell::kKeyLabel) + winshell::kKeyPlaceholder +
                          winshell::kNVENCLabel + winshell::kCaptureLabel + winshell::kURLCaption +
                          winshell::kTargetPlaceholder;
  for (const char* s : {session::ModeDesktop,
                        session::ModeMonitor,
                        session::ModeWindow,
                        session::ModeCamera,
                        session::EntryRefreshPrompt,
                        session::EntryNoMonitor,
                        session::EntryNoWindow,
                        session::EntryNoCamera,
                        session::KeyPrompt,
                        session::CopyIdle,
                        session::CopyDone,
                        session::MsgNoKey,
                        session::MsgBadKey,
                        session::MsgNoWindow,
                        session::MsgNoMonitor,
                        session::MsgMonitorLookup,
                        session::MsgNoCamera,
                        session::MsgStartFailedPrefix,
                        session::MsgStreamDropped,
                        session::MsgRecoveryGaveUpPrefix,
                        "停止中接続中配信中再接続中不明"}) {
    standard += platform::wide(s);
  }
  for (HFONT f : {fonts.Normal(), fonts.Bold()}) EXPECT_EQ(missing(f, standard), L"");

  std::wstring drawn = std::wstring(winshell::kStartLabel) + winshell::kStopLabel +
                       platform::wide(session::RefreshIdle) + platform::wide(session::RefreshBusy);
  // The inner call leaves what the text face lacks, and the outer one asks the symbol face for
  // just that. A character passes when either face has it.
  for (HFONT f : {fonts.Normal(), fonts.Bold()}) EXPECT_EQ(missing(fonts.Symbol(), missing(f, drawn)), L"");
  // The last font asked about is still selected here, and GDI does not delete a font while a DC
  // holds it, so the DC goes before `fonts` leaves scope.
  DeleteDC(dc);
}

// ---- tray menu ---------------------------------------------------------------

TEST(TrayMenu, HoldsShowStartAtLoginASeparatorAndQuit) {
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked);
    HMENU menu = winshell::BuildTrayMenu(checked);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 4);
    auto label = [&](int pos) {
      wchar_t buf[64] = {};
      GetMenuStringW(menu, static_cast<UINT>(pos), buf, 64, MF_BYPOSITION);
      return platform::narrow(buf);
    };
    EXPECT_EQ(label(0), "ウィンドウを表示");
    EXPECT_EQ(GetMenuItemID(menu, 0), winshell::kMenuShow);
    EXPECT_EQ(label(1), "ログイン時に自動で配信を開始");
    EXPECT_EQ(GetMenuItemID(menu, 1), winshell::kMenuStartAtLogin);
    EXPECT_TRUE(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR);
    EXPECT_EQ(label(3), "終了");
    EXPECT_EQ(GetMenuItemID(menu, 3), winshell::kMenuQuit);
    // Position 2 is the separator, which cannot be chosen, so only the three real items are
    // checked for being usable.
    for (UINT pos : {0u, 1u, 3u}) {
      const UINT state = GetMenuState(menu, pos, MF_BYPOSITION);
      EXPECT_EQ(state & (MF_GRAYED | MF_DISABLED | MF_POPUP), 0u) << pos;
      // The check mark belongs to position 1 alone and follows the argument; the other two items
      // must stay unmarked in both rounds.
      EXPECT_EQ((state & MF_CHECKED) != 0, checked && pos == 1u) << pos;
    }
    // Windows frees a menu by itself only when it is attached to a window, which this one is not.
    DestroyMenu(menu);
  }
}

// ---- UiLoop ------------------------------------------------------------------

// Runs the thread's messages until `done` or the timeout.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  // `done` is asked before the clock, so a condition met in the last round still counts. A `done`
  // that is always false turns the call into "run messages for this long", and its false result is
  // then expected.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Sleeps until a message arrives or 10 ms pass, so that `done` and the deadline are looked at
    // again even when the queue stays empty.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

TEST(UiLoop, RunsEveryPostOnTheUiThreadInEachPostersOrder) {
  winshell::UiLoop loop;
  const DWORD ui = GetCurrentThreadId();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // `seen`, `run` and `allOnUi` have no lock because only the posted jobs touch them before the
  // checks, and those are expected to run on this one thread.
  std::vector<std::vector<int>> seen(kThreads);
  int run = 0;
  bool allOnUi = true;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // `t` and `i` are copied into the job: by the time it runs, the poster's loop has moved
        // on.
        loop.Post([&, t, i] {
          allOnUi = allOnUi && GetCurrentThreadId() == ui;
          seen[t].push_back(i);
          ++run;
        });
      }
    });
  }
  // Joining first means all 4 × 2000 = 8000 jobs are posted before this thread starts to pump.
  for (auto& p : posters) p.join();
  ASSERT_TRUE(pumpUntil([&] { return run == kThreads * kEach; }));
  EXPECT_TRUE(allOnUi);
  // Order is promised only within one poster, so each thread's numbers are checked apart and the
  // mix between threads is left open.
  for (const auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
}

TEST(UiLoop, AJobPostedByAJobRunsToo) {
  winshell::UiLoop loop;
  int depth = 0;
  // The job posts itself, so it is held in a named std::function and captured by reference. Runs 1
  // to 99 post the next one and run 100 does not, so no job is left to use `next` after the test
  // ends.
  std::function<void()> next = [&] {
    if (++depth < 100) loop.Post(next);
  };
  loop.Post(next);
  EXPECT_TRUE(pumpUntil([&] { return depth == 100; }));
}

TEST(UiLoop, TimersFireAfterTheirDelayInDeadlineOrderUnlessCancelled) {
  winshell::UiLoop loop;
  std::vector<std::string> fired;
  const auto start = loop.Now();
  std::chrono::steady_clock::duration lateElapsed{};
  // The later timer is set first, so firing in the order of setting would give "late" before
  // "early" and fail.
  loop.After(300ms, [&] {
    fired.push_back("late");
    lateElapsed = loop.Now() - start;
  });
  loop.After(50ms, [&] { fired.push_back("early"); });
  // Its 100 ms fall between the other two. Had it fired, the wait for two entries would end with
  // "early" and "cancelled", and the comparison would fail.
  const auto cancelled = loop.After(100ms, [&] { fired.push_back("cancelled"); });
  loop.Cancel(cancelled);
  loop.Cancel(9999);  // unknown: ignored
  ASSERT_TRUE(pumpUntil([&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
  // Only the lower bound is checked, since a busy machine may run a timer late but it must not run
  // early.
  EXPECT_GE(lateElapsed, 300ms);
  // Nothing else fires later.
  pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(UiLoop, AfterCloseNothingQueuedRunsAndPostsAreDropped) {
  winshell::UiLoop loop;
  int ran = 0;
  loop.Post([&] { ++ran; });
  loop.After(10ms, [&] { ++ran; });
  // Nothing has been pumped yet, so the job and the timer above are both still pending. The 200 ms
  // of pumping below are well past the timer's 10 ms.
  loop.Close();
  loop.Post([&] { ++ran; });
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(ran, 0);
}

}  // namespace
