// Unattended streaming: the choice the tray item records, a resume at login
// that finds its target again, and a stream that keeps on trying after its
// quick recovery gave up.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/session/session_fixture.h"
#include "session/unattended.h"
#include "wrenfield/wrenfield.h"

namespace sessiontest {
namespace {

using autostart::Choice;
using autostart::Kind;
using session::TargetKind;

const std::string kStreaming = "配信中";
const std::string kStopped = "停止中";

bool Waiting(const std::string& text) { return text.find(session::StatusNextAttempt) != std::string::npos; }

// The row of a stream waiting for `why`: the reason, then the next attempt's time.
bool WaitingFor(const std::string& text, const std::string& why) {
  return text.rfind(why + session::StatusNextAttempt, 0) == 0 &&
         text.size() == why.size() + std::string(session::StatusNextAttempt).size() + 8;
}

// Attempts that ended and set the next one's time: each says so in the
// tooltip with what waits and why (a failed attempt's stopped report alone
// does not).
std::size_t WaitsBegun(const RecordingView& v) {
  const std::string app = std::string(session::AppName) + "\n";
  return static_cast<std::size_t>(std::count_if(v.tooltips.begin(), v.tooltips.end(), [&](const std::string& t) {
    return t.rfind(app + session::TipWaitingDropped + "\n", 0) == 0 ||
           t.rfind(app + session::TipWaitingResumed + "\n", 0) == 0;
  }));
}

std::size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// --- the recorded choice ------------------------------------------------------

TEST(ChoiceFromWindow, RecordsTheWindowsChoiceOrRefusesAsAStartWould) {
  using session::ChoiceFromWindow;
  struct Case {
    const char* why;
    std::string savedKey;
    session::StartInput in;
    std::variant<Choice, std::string> want;
  };
  auto in = [](std::string mode, std::string target = "", bool gpu = false) {
    session::StartInput i;
    i.mode = std::move(mode);
    i.selectedTarget = std::move(target);
    i.useNVENC = gpu;
    return i;
  };
  const std::vector<Case> cases{
      {"no saved key", "", in(session::ModeDesktop), std::string(session::MsgNoKey)},
      {"blank saved key", " \u3000", in(session::ModeDesktop), std::string(session::MsgNoKey)},
      {"bad saved key", "a/b", in(session::ModeDesktop), std::string(session::MsgBadKey)},
      {"no mode", "k", in(""), Choice{}},
      {"desktop with the GPU box", "k", in(session::ModeDesktop, "", true), Choice{Kind::Desktop, "", true}},
      {"monitor", "k", in(session::ModeMonitor, "メイン (1920x1080)"),
       Choice{Kind::Monitor, "メイン (1920x1080)"}},
      {"window", "k", in(session::ModeWindow, "a \"b\" c"), Choice{Kind::Window, "a \"b\" c"}},
      {"camera", "k", in(session::ModeCamera, "USB カメラ", true), Choice{Kind::Camera, "USB カメラ", true}},
      {"window, nothing chosen", "k", in(session::ModeWindow), std::string(session::MsgNoWindow)},
      {"monitor, none found", "k", in(session::ModeMonitor, session::EntryNoMonitor),
       std::string(session::MsgNoMonitor)},
      {"camera, the prompt", "k", in(session::ModeCamera, session::EntryRefreshPrompt),
       std::string(session::MsgNoCamera)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChoiceFromWindow(c.savedKey, c.in), c.want) << c.why;
  }
}

// A resumed stream shows its choice in the window; recording that form again
// gives the same choice, so the tray item stays true to it.
TEST(FormOfChoice, ShowsTheRecordedChoiceAsTheWindowWouldHoldIt) {
  const std::vector<Choice> choices{{Kind::Desktop, "", false},
                                    {Kind::Desktop, "", true},
                                    {Kind::Monitor, "メイン (1920x1080)", false},
                                    {Kind::Window, "a \"b\" c", true},
                                    {Kind::Camera, "USB カメラ", false}};
  for (const Choice& c : choices) {
    const session::StartInput in = session::FormOfChoice(c);
    EXPECT_TRUE(in.key.empty());
    EXPECT_EQ(session::KindOfMode(in.mode) == TargetKind::None, c.kind == Kind::Desktop) << in.mode;
    EXPECT_EQ(session::ChoiceFromWindow("k", in), (std::variant<Choice, std::string>(c))) << in.mode;
  }
  EXPECT_EQ(session::FormOfChoice({}).mode, session::ModeDesktop);
}

TEST(ResolveChoice, FindsTheRecordedTargetOrSaysWhichIsMissing) {
  session::TargetSource src;
  src.monitors = [] { return TwoMonitors(); };
  src.windows = [] { return std::vector<winlist::WindowInfo>{{"メモ帳", 7}, {"配信 \"用\"", 9}}; };
  src.cameras = [] { return std::vector<std::string>{"USB カメラ"}; };

  auto t = session::ResolveChoice({Kind::Monitor, "モニター2 (1280x1024)"}, src);
  ASSERT_TRUE(std::holds_alternative<capture::Target>(t));
  const auto& m = std::get<capture::Target>(t);
  EXPECT_EQ(m.Mode, capture::TargetMonitor);
  EXPECT_EQ(m.MonitorX, -1280);
  EXPECT_EQ(m.MonitorW, 1280);

  t = session::ResolveChoice({Kind::Window, "配信 \"用\""}, src);
  ASSERT_TRUE(std::holds_alternative<capture::Target>(t));
  EXPECT_EQ(std::get<capture::Target>(t).WindowHandle, 9u);
  EXPECT_EQ(std::get<capture::Target>(t).WindowTitle, "配信 \"用\"");

  t = session::ResolveChoice({Kind::Camera, "USB カメラ"}, src);
  ASSERT_TRUE(std::holds_alternative<capture::Target>(t));
  EXPECT_EQ(std::get<capture::Target>(t).Mode, capture::TargetCamera);

  EXPECT_EQ(session::ResolveChoice({}, src), (std::variant<capture::Target, std::string>(capture::Target{})));
  EXPECT_EQ(session::ResolveChoice({Kind::Monitor, "モニター3 (800x600)"}, src),
            (std::variant<capture::Target, std::string>("モニター「モニター3 (800x600)」が見つかりません")));
  EXPECT_EQ(session::ResolveChoice({Kind::Window, "メモ"}, src),
            (std::variant<capture::Target, std::string>("ウィンドウ「メモ」が見つかりません")));
  EXPECT_EQ(session::ResolveChoice({Kind::Camera, "other"}, src),
            (std::variant<capture::Target, std::string>("カメラ「other」が見つかりません")));
}

// --- resuming at login --------------------------------------------------------

TEST_F(SessionTest, AResumeWaitsForItsWindowThenStreamsItWithTheSavedKeyAndSaysSoOnce) {
  Setup setup;
  setup.loadedKey = "  saved-key ";
  Make(setup);
  view.seen = false;  // the window is never shown
  const std::string title = "配信 \"用\" C:\\x 100%";
  s->ResumeStart({Kind::Window, title, false});
  EXPECT_TRUE(s->Locked());
  ASSERT_TRUE(loop.RunUntil([&] { return Waiting(view.StatusText()); })) << view.Transcript();
  EXPECT_EQ(view.Dot(), session::ColorReconnecting);
  // The row says why, briefly; the tooltip says what waits, why and when.
  EXPECT_TRUE(WaitingFor(view.StatusText(), "ウィンドウ「" + title + "」が見つかりません")) << view.StatusText();
  ASSERT_FALSE(view.tooltips.empty());
  EXPECT_EQ(view.tooltips.back().rfind(std::string(session::AppName) + "\n" + session::TipWaitingResumed + "\n" +
                                           "ウィンドウ「" + title + "」が見つかりません\n" + session::TipNextAttempt,
                                       0),
            0u)
      << view.tooltips.back();
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(view.notifications.empty());

  // The first waits are short and grow: 2 s, then 4 s.
  loop.Advance(1999ms);
  EXPECT_TRUE(targets.AwaitCalls(TargetKind::Window, 1));
  loop.Advance(1ms);
  ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, 2));
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= 2; })) << view.Transcript();
  loop.Advance(3999ms);
  targets.SetWindows({{"other", 3}, {title, 0x42}});
  loop.Advance(1ms);
  ASSERT_TRUE(RunUntilStatus(kStreaming));
  ASSERT_TRUE(loop.RunUntil([&] { return rm->Running(); })) << view.Transcript();
  ASSERT_TRUE(ticker.AwaitBlockedAt(Ticker::kGate));  // the periodic restart is armed
  EXPECT_EQ(view.Dot(), session::ColorStreaming);
  EXPECT_EQ(view.notifications, std::vector<std::string>{session::MsgResumed});
  EXPECT_EQ(view.putAway, 0);
  const auto all = launchesAtLeast(1);
  ASSERT_EQ(all.size(), 1u);
  const std::vector<std::string> tail{"-f", "flv", wrenfield::RTMPURL("saved-key")};
  ASSERT_GE(all[0].size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all[0].end() - 3));
  EXPECT_NE(std::find(all[0].begin(), all[0].end(), "title=" + title), all[0].end());
  // Nothing went to the settings: the key is read, not written.
  EXPECT_TRUE(saved.empty());

  s->StopPressed();
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(s->Locked());
}

TEST_F(SessionTest, AResumeWithoutASavedKeyRefusesAndStartsNothing) {
  Make();
  view.seen = false;
  s->ResumeStart({});
  loop.RunPending();
  EXPECT_EQ(view.StatusText(), session::MsgNoKey);
  EXPECT_EQ(view.notifications, std::vector<std::string>{session::MsgNoKey});
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(s->Live());
  loop.Advance(2min);
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(view.StatusText(), kStopped);
}

TEST_F(SessionTest, AutostartChoiceRefusesInTheStatusRowWithoutASavedKey) {
  Make();
  session::StartInput in;
  in.mode = session::ModeWindow;
  in.selectedTarget = "メモ帳";
  EXPECT_EQ(s->AutostartChoice(in), std::nullopt);
  EXPECT_EQ(view.StatusText(), session::MsgNoKey);
  loop.Advance(session::RefusalDuration);
  EXPECT_EQ(view.StatusText(), kStopped);

  Setup setup;
  setup.loadedKey = "k";
  s.reset();
  Make(setup);
  EXPECT_EQ(s->AutostartChoice(in), (Choice{Kind::Window, "メモ帳", false}));
}

// --- keeping on trying ----------------------------------------------------------

TEST_F(SessionTest, AStreamWhoseRecoveryGaveUpWaitsAMinuteAtATimeUntilTheIngestIsBack) {
  Setup setup;
  setup.timing = ExitTiming();
  setup.recovery = GatedRecovery(1);
  Make(setup);
  view.seen = false;
  ASSERT_TRUE(StartStreaming(Input("key-k", session::ModeDesktop)));
  const auto live = view.statuses.size();

  SetFake("exit");   // the ingest is away
  ticker.Release();  // the periodic tick fails
  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  ticker.Release();  // the only quick attempt fails: the recovery gives up
  ASSERT_TRUE(loop.RunUntil([&] { return Waiting(view.StatusText()); })) << view.Transcript();
  EXPECT_EQ(view.Dot(), session::ColorReconnecting);
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(s->Locked());
  EXPECT_FALSE(rm->Running());
  EXPECT_EQ(Count(view.notifications, session::MsgWaitingToReconnect), 1u);
  const auto waitingTips = view.tooltips.size() - 1;
  // The start; the tick's desktop line and its fallback; the one attempt's two.
  const std::size_t launched = 5;
  ASSERT_EQ(launchesAtLeast(launched).size(), launched);

  // Two more minutes away: one attempt each, no new notification.
  for (int round = 0; round < 2; ++round) {
    const auto waits = WaitsBegun(view);
    loop.Advance(60s - 1ms);
    std::this_thread::sleep_for(50ms);
    loop.RunPending();
    EXPECT_EQ(launches().size(), launched + 2 * round) << "an attempt before the minute was up";
    loop.Advance(1ms);
    ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) > waits && Waiting(view.StatusText()); }))
        << view.Transcript();
    EXPECT_EQ(launchesAtLeast(launched + 2 * (round + 1)).size(), launched + 2 * (round + 1))
        << "each attempt: the desktop line and its fallback";
  }
  EXPECT_EQ(Count(view.notifications, session::MsgWaitingToReconnect), 1u);

  const auto away = view.statuses.size();
  // The hover text says why all along, also while an attempt connects.
  for (std::size_t i = waitingTips; i < view.tooltips.size(); ++i) {
    EXPECT_NE(view.tooltips[i].find(session::CauseEndedEarly), std::string::npos)
        << i << ": " << view.tooltips[i];
  }
  SetFake("run");  // the ingest is back
  loop.Advance(60s);
  ASSERT_TRUE(RunUntilStatus(kStreaming));
  ASSERT_TRUE(loop.RunUntil([&] { return rm->Running(); })) << view.Transcript();
  ASSERT_TRUE(ticker.AwaitBlockedAt(Ticker::kGate));  // restarts are armed again
  EXPECT_TRUE(rm->Running());
  EXPECT_EQ(view.notifications.back(), session::MsgStreamBack);
  EXPECT_EQ(Count(view.notifications, session::MsgStreamBack), 1u);
  // Never green while it was away.
  for (std::size_t i = live; i < away; ++i) {
    EXPECT_NE(view.statuses[i].dot, session::ColorStreaming) << view.statuses[i];
    EXPECT_NE(view.statuses[i].text, kStreaming);
  }
}

TEST_F(SessionTest, StopWhileWaitingEndsTheWaitingForGood) {
  Setup setup;
  setup.timing = ExitTiming();
  setup.recovery = GatedRecovery(1);
  Make(setup);
  ASSERT_TRUE(StartStreaming(Input("key-s", session::ModeDesktop)));
  SetFake("exit");
  ticker.Release();
  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  ticker.Release();
  ASSERT_TRUE(loop.RunUntil([&] { return Waiting(view.StatusText()); })) << view.Transcript();
  // The start; the tick's desktop line and its fallback; the one attempt's two.
  const std::size_t launched = 5;
  ASSERT_EQ(launchesAtLeast(launched).size(), launched);

  s->StopPressed();
  EXPECT_EQ(view.StatusText(), kStopped);
  EXPECT_EQ(view.Dot(), session::ColorStopped);
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(s->Locked());
  EXPECT_EQ(loop.PendingTimers(), 0u);
  SetFake("run");
  loop.Advance(5min);
  std::this_thread::sleep_for(100ms);
  loop.RunPending();
  EXPECT_EQ(launches().size(), launched);
  EXPECT_EQ(view.StatusText(), kStopped);
}

// --- waiting out loud ---------------------------------------------------------------

TEST(WaitingStatusText, TheReasonBrieflyThenTheNextAttemptsTime) {
  const auto at = std::chrono::system_clock::now();
  const std::string time = session::ClockText(at);
  ASSERT_EQ(time.size(), 8u);
  EXPECT_EQ(session::WaitingStatusText(session::CauseRefused, at),
            std::string(session::CauseRefused) + " · 次の試行 " + time);
  // A long name in 「」 is cut, the words around it stay; nothing is cut
  // inside a character.
  const std::string longTitle = std::string(100, 'x') + "配信";
  EXPECT_EQ(session::WaitingStatusText("ウィンドウ「" + longTitle + "」が見つかりません", at),
            "ウィンドウ「" + std::string(25, 'x') + "…」が見つかりません · 次の試行 " + time);
  const std::string longWhy(30, 'a');
  EXPECT_EQ(session::WaitingStatusText(longWhy + "配信配信配信配信配信配信", at),
            longWhy + "配信配信配信配信配信…" + " · 次の試行 " + time);
}

TEST(WaitReason, NamesTheRefusalAndAConnectionNotMade) {
  EXPECT_EQ(session::WaitReason(session::CauseRefused, "Server error: Already publishing"), session::CauseRefused);
  EXPECT_EQ(session::WaitReason(session::CauseEndedEarly, "Connection refused"), session::CauseNoConnection);
  EXPECT_EQ(session::WaitReason(session::CauseEndedEarly, "Connection to tcp://a:1935 failed: Error number -138 occurred"),
            session::CauseNoConnection);
  EXPECT_EQ(session::WaitReason(session::CauseEndedEarly, "Failed to resolve hostname live.example"),
            session::CauseNoConnection);
  EXPECT_EQ(session::WaitReason(session::CauseEndedEarly, "Can't find window 'x', aborting."),
            session::CauseEndedEarly);
  EXPECT_EQ(session::WaitReason("ウィンドウ「x」が見つかりません", ""), "ウィンドウ「x」が見つかりません");
}

// A resume whose window never comes: the row says why at each wait; after
// about a minute of attempts one notification says that the stream has not
// started since the login (not that it dropped), with why.
TEST_F(SessionTest, AResumeThatNeverStartsIsNotifiedOnceAfterAboutAMinuteWithWhy) {
  Setup setup;
  setup.loadedKey = "k";
  Make(setup);
  view.seen = false;
  s->ResumeStart({Kind::Window, "配信用", false});
  const std::string why = "ウィンドウ「配信用」が見つかりません";
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= 1; })) << view.Transcript();
  // Attempts at 0, 2, 6, 14, 30 s: still within the first minute.
  int calls = 1;
  for (const auto wait : {2s, 4s, 8s, 16s}) {
    loop.Advance(wait);
    ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, ++calls));
    ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= static_cast<std::size_t>(calls); }))
        << view.Transcript();
    EXPECT_TRUE(WaitingFor(view.StatusText(), why)) << view.StatusText();
    EXPECT_TRUE(view.notifications.empty()) << view.Transcript();
  }
  // The attempt at 62 s.
  loop.Advance(32s);
  ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, ++calls));
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= static_cast<std::size_t>(calls); }));
  EXPECT_EQ(view.notifications, std::vector<std::string>{session::MsgNotStartedSinceLoginPrefix + why});
  // Then a minute apart, said no more.
  loop.Advance(60s);
  ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, ++calls));
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= static_cast<std::size_t>(calls); }));
  EXPECT_EQ(view.notifications.size(), 1u);
  EXPECT_TRUE(WaitingFor(view.StatusText(), why)) << view.StatusText();
  for (const auto& n : view.notifications) EXPECT_EQ(n.find("途切れ"), std::string::npos) << n;
  EXPECT_TRUE(launches().empty());
}

// The service refuses the key: said in words in the row and notified once;
// the attempts go on (the server may still hold an earlier publish).
TEST_F(SessionTest, ARefusedKeyIsSaidAndNotifiedOnceWhileTheAttemptsGoOn) {
  Setup setup;
  setup.loadedKey = "k";
  setup.timing = ExitTiming();
  Make(setup);
  view.seen = false;
  SetFake("exit");
  fake::ScopedEnv out("FAKE_FFMPEG_EXIT_OUTPUT", "[rtmp @ 0x5600] Server error: Already publishing\n");
  s->ResumeStart({});
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= 1; })) << view.Transcript();
  EXPECT_TRUE(WaitingFor(view.StatusText(), session::CauseRefused)) << view.StatusText();
  EXPECT_NE(view.tooltips.back().find("Already publishing"), std::string::npos) << view.tooltips.back();
  EXPECT_EQ(view.notifications,
            std::vector<std::string>{std::string(session::MsgNotStartedSinceLoginPrefix) + session::CauseRefused});
  const auto launched = launchesAtLeast(1).size();
  loop.Advance(2s);
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= 2; })) << view.Transcript();
  EXPECT_GT(launchesAtLeast(launched + 1).size(), launched);
  EXPECT_TRUE(WaitingFor(view.StatusText(), session::CauseRefused)) << view.StatusText();
  EXPECT_EQ(view.notifications.size(), 1u) << view.Transcript();
  EXPECT_TRUE(s->Live());
}

// Every wait is spread over a quarter either side, drawn afresh each time.
TEST_F(SessionTest, TheWaitsAreSpreadOverAQuarterEitherSide) {
  Setup setup;
  setup.loadedKey = "k";
  setup.retrySpread = 0.25;
  auto draws = std::make_shared<std::vector<double>>(std::vector<double>{0.0, 0.75});
  auto next = std::make_shared<std::size_t>(0);
  setup.uniform = [draws, next] { return (*draws)[(*next)++ % draws->size()]; };
  Make(setup);
  s->ResumeStart({Kind::Window, "w", false});
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= 1; })) << view.Transcript();
  // 2 s at the low end: 1.5 s.
  loop.Advance(1499ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(targets.AwaitCalls(TargetKind::Window, 1));
  EXPECT_FALSE(targets.AwaitCalls(TargetKind::Window, 2, 100ms));
  loop.Advance(1ms);
  ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, 2));
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) >= 2; }));
  // 4 s drawn at three quarters: 4.5 s.
  loop.Advance(4499ms);
  EXPECT_FALSE(targets.AwaitCalls(TargetKind::Window, 3, 100ms));
  loop.Advance(1ms);
  ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, 3));
}

// An attempt that overruns its bound (here: finding its target) is counted
// failed; when it ends at last, its result is dropped and it launches
// nothing, so the row never jumps from waiting to connecting.
TEST_F(SessionTest, AnAttemptThatOverrunsIsDroppedAndLaunchesNothingLate) {
  Setup setup;
  setup.loadedKey = "k";
  Make(setup);
  targets.SetWindows({{"w", 5}});
  targets.Hold(TargetKind::Window);
  s->ResumeStart({Kind::Window, "w", false});
  ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, 1));
  loop.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(session::PublishTimeout));
  ASSERT_TRUE(Waiting(view.StatusText())) << view.Transcript();
  const auto waitingFrom = view.statuses.size();
  targets.Release(TargetKind::Window);  // the late attempt finds its window now
  ASSERT_TRUE(targets.AwaitLiveTasks(0));
  std::this_thread::sleep_for(300ms);
  loop.RunPending();
  EXPECT_TRUE(launches().empty());
  for (std::size_t i = waitingFrom; i < view.statuses.size(); ++i)
    EXPECT_TRUE(Waiting(view.statuses[i].text)) << view.Transcript();
  EXPECT_TRUE(Waiting(view.StatusText()));
  // The next attempt, in its time, streams.
  loop.Advance(4s);
  ASSERT_TRUE(RunUntilPublished([&] { return view.StatusText() == kStreaming; })) << view.Transcript();
  EXPECT_EQ(launchesAtLeast(1).size(), 1u);
  s->StopPressed();
}

// The captured window closes under a live stream: once the quick recovery
// gave up, the row says the window is gone, not "reconnecting"; the window
// back (under a new handle), the stream is back on it.
TEST_F(SessionTest, AWindowThatClosedUnderTheStreamIsNamedWhileItWaits) {
  Setup setup;
  setup.timing = ExitTiming();
  setup.recovery = GatedRecovery(1);
  Make(setup);
  view.seen = false;
  targets.SetWindows({{"メモ帳", 7}});
  s->ModeChanged(session::ModeWindow);
  ASSERT_TRUE(loop.RunUntil([&] { return !view.targets.empty(); }));
  ASSERT_TRUE(StartStreaming(Input("key-w", session::ModeWindow, "メモ帳")));

  targets.SetWindows({});  // closed
  SetFake("exit");
  ticker.Release();  // the periodic tick fails
  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  ticker.Release();  // so does the one quick attempt: the recovery gives up
  const std::string why = "ウィンドウ「メモ帳」が見つかりません";
  ASSERT_TRUE(loop.RunUntil([&] { return WaitingFor(view.StatusText(), why); })) << view.Transcript();
  EXPECT_NE(view.tooltips.back().find(session::TipWaitingDropped), std::string::npos) << view.tooltips.back();
  const auto launched = launchesAtLeast(1).size();
  // An attempt while it is gone launches nothing and says the same.
  const auto waits = WaitsBegun(view);
  loop.Advance(60s);
  ASSERT_TRUE(loop.RunUntil([&] { return WaitsBegun(view) > waits; })) << view.Transcript();
  EXPECT_TRUE(WaitingFor(view.StatusText(), why)) << view.StatusText();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(launches().size(), launched);

  targets.SetWindows({{"メモ帳", 9}});
  SetFake("run");
  loop.Advance(60s);
  ASSERT_TRUE(RunUntilPublished([&] { return view.StatusText() == kStreaming; })) << view.Transcript();
  EXPECT_EQ(view.notifications.back(), session::MsgStreamBack);
  s->StopPressed();
}

}  // namespace
}  // namespace sessiontest
