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

bool Waiting(const std::string& text) { return text.rfind(session::StatusWaitingPrefix, 0) == 0; }

// Attempts that ended and set the next one's time: each says so in the
// tooltip with its reason (a failed attempt's stopped report alone does not).
std::size_t WaitsBegun(const RecordingView& v) {
  const std::string head = std::string(session::AppName) + "\n" + session::StatusWaitingPrefix;
  return static_cast<std::size_t>(std::count_if(v.tooltips.begin(), v.tooltips.end(),
                                                [&](const std::string& t) { return t.rfind(head, 0) == 0; }));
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
  ASSERT_FALSE(view.tooltips.empty());
  EXPECT_NE(view.tooltips.back().find("ウィンドウ「" + title + "」が見つかりません"), std::string::npos)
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

}  // namespace
}  // namespace sessiontest
