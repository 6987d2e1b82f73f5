// The session between a recording view, virtual time and the real engines,
// which run the fake FFmpeg.
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <thread>

#include "core/session/session_fixture.h"
#include "wrenfield/wrenfield.h"

namespace sessiontest {
namespace {

using Args = std::vector<std::string>;
using session::TargetKind;

const std::string kStopped = "停止中";
const std::string kConnecting = "接続中";
const std::string kStreaming = "配信中";
const std::string kReconnecting = "再接続中";
const std::string kDiedError = "ffmpegが起動直後に終了しました";

const StatusCall kStoppedCall{kStopped, session::ColorStopped};
const StatusCall kConnectingCall{kConnecting, session::ColorConnecting};
const StatusCall kStreamingCall{kStreaming, session::ColorStreaming};
const StatusCall kReconnectingCall{kReconnecting, session::ColorReconnecting};

// The Windows lines up to the output, written out rather than taken from
// BuildArgs so that a wrong choice of line shows.
const std::string kPad = "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
const Args kX264 = {"-c:v",        "libx264", "-preset", "ultrafast", "-tune",
                    "zerolatency", "-b:v",    "1000k",   "-g",        "20"};
const Args kDesktopHead = {"-filter_complex",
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
                           "20"};
const Args kMonitor2Head = {"-f",        "gdigrab",     "-framerate",  "10",        "-offset_x", "-1280",
                            "-offset_y", "-200",        "-video_size", "1280x1024", "-i",        "desktop",
                            "-c:v",      "libx264",     "-pix_fmt",    "yuv420p",   "-preset",   "ultrafast",
                            "-tune",     "zerolatency", "-b:v",        "1000k",     "-g",        "20"};
const Args kGDIGrabHead = {"-f",    "gdigrab",     "-framerate", "10",      "-i",      "desktop",
                           "-c:v",  "libx264",     "-pix_fmt",   "yuv420p", "-preset", "ultrafast",
                           "-tune", "zerolatency", "-b:v",       "1000k",   "-g",      "20"};
const Args kCameraNVENCHead = {"-f",      "dshow",
                               "-i",      "video=USB カメラ",
                               "-vf",     "fps=10," + kPad,
                               "-c:v",    "h264_nvenc",
                               "-preset", "p1",
                               "-tune",   "ll",
                               "-rc",     "cbr",
                               "-b:v",    "1000k",
                               "-g",      "20",
                               "-bf",     "0"};

Args Cat(const Args& a, const Args& b) {
  Args out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Args WindowHead(const std::string& title) {
  return Cat({"-f", "gdigrab", "-framerate", "10", "-i", "title=" + title, "-vf", kPad}, kX264);
}

// A whole line: the head, then the output to the ingest address of `key`.
Args Line(const Args& head, const std::string& key) {
  return Cat(head, {"-f", "flv", wrenfield::RTMPURL(key)});
}

// Consecutive repeats folded: what a user watching the line would have seen.
std::vector<StatusCall> Seen(const std::vector<StatusCall>& calls, std::size_t from) {
  std::vector<StatusCall> out;
  for (std::size_t i = from; i < calls.size(); ++i)
    if (out.empty() || !(out.back() == calls[i])) out.push_back(calls[i]);
  return out;
}

std::size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// --- start-up, key, copy ------------------------------------------------------

TEST_F(SessionTest, BeginShowsTheIdleWindowAndTheLoadedKeysAddress) {
  Setup setup;
  setup.loadedKey = "stored-key";
  Make(setup);
  EXPECT_EQ(view.statuses, std::vector<StatusCall>{kStoppedCall});
  EXPECT_EQ(view.controls, std::vector<ControlsCall>{ControlsCall{}});
  EXPECT_EQ(view.urls, std::vector<std::string>{wrenfield::ViewURL("stored-key")});
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(s->Live());
  EXPECT_EQ(s->Settings().StreamKey, "stored-key");

  struct Case {
    std::string typed, shown;
  };
  const std::vector<Case> cases{
      {"", session::KeyPrompt},
      {" \t\u3000 ", session::KeyPrompt},
      {"  k-1\u3000\n", wrenfield::ViewURL("k-1")},
      {"k-2", wrenfield::ViewURL("k-2")},
  };
  for (const auto& c : cases) {
    s->KeyChanged(c.typed);
    EXPECT_EQ(view.urls.back(), c.shown) << "typed \"" << c.typed << "\"";
  }
}

TEST_F(SessionTest, CopyPutsTheTrimmedAddressOnTheClipboardAndConfirmsForTwoSeconds) {
  Make();
  const auto statuses = view.statuses.size();
  s->CopyPressed("  key-c\u3000");
  EXPECT_EQ(view.clipboard, std::vector<std::string>{wrenfield::ViewURL("key-c")});
  EXPECT_EQ(view.copyLabels, std::vector<std::string>{session::CopyDone});
  loop.Advance(session::CopyFeedbackDuration - 1ms);
  EXPECT_EQ(view.copyLabels.back(), session::CopyDone);
  loop.Advance(1ms);
  EXPECT_EQ(view.copyLabels, (std::vector<std::string>{session::CopyDone, session::CopyIdle}));

  // No key, nothing to copy.
  s->CopyPressed(" \t\u3000");
  loop.Advance(session::CopyFeedbackDuration);
  EXPECT_EQ(view.clipboard.size(), 1u);
  EXPECT_EQ(view.copyLabels.size(), 2u);
  EXPECT_EQ(view.statuses.size(), statuses);
  EXPECT_TRUE(saved.empty());
}

// --- refused presses ----------------------------------------------------------

TEST_F(SessionTest, RefusedPressShowsWhyForFourSecondsAndChangesNothingElse) {
  Make();
  view.seen = false;  // not even a hidden window hears of a refusal
  struct Case {
    const char* why;
    session::StartInput in;
    std::string msg;
  };
  const std::vector<Case> cases{
      {"empty key", Input("", session::ModeDesktop), session::MsgNoKey},
      {"blank key", Input(" \t\u3000 ", session::ModeDesktop), session::MsgNoKey},
      {"key before target", Input("", session::ModeWindow), session::MsgNoKey},
      {"slash in key", Input("live/other", session::ModeDesktop), session::MsgBadKey},
      {"query inside a padded key", Input("  ab?c  ", session::ModeDesktop), session::MsgBadKey},
      {"space inside key", Input("a b", session::ModeDesktop), session::MsgBadKey},
      {"bad key before target", Input("a#b", session::ModeCamera), session::MsgBadKey},
      {"window, nothing chosen", Input("k", session::ModeWindow), session::MsgNoWindow},
      {"window, the prompt", Input("k", session::ModeWindow, session::EntryRefreshPrompt),
       session::MsgNoWindow},
      {"window, none found", Input("k", session::ModeWindow, session::EntryNoWindow), session::MsgNoWindow},
      {"monitor, nothing chosen", Input("k", session::ModeMonitor), session::MsgNoMonitor},
      {"monitor, none found", Input("k", session::ModeMonitor, session::EntryNoMonitor),
       session::MsgNoMonitor},
      {"monitor, none stored", Input("k", session::ModeMonitor, "メイン (1920x1080)"),
       session::MsgMonitorLookup},
      {"camera, the prompt", Input("k", session::ModeCamera, session::EntryRefreshPrompt),
       session::MsgNoCamera},
      {"camera, none found", Input("k", session::ModeCamera, session::EntryNoCamera), session::MsgNoCamera},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto before = view.statuses.size();
    const auto controls = view.controls.size();
    s->StartPressed(c.in);
    loop.RunPending();
    ASSERT_EQ(view.statuses.size(), before + 1) << view.Transcript();
    EXPECT_EQ(view.statuses.back(), (StatusCall{c.msg, std::nullopt}));
    loop.Advance(session::RefusalDuration - 1ms);
    EXPECT_EQ(view.StatusText(), c.msg);
    loop.Advance(1ms);
    EXPECT_EQ(view.StatusText(), kStopped);
    EXPECT_EQ(view.Dot(), session::ColorStopped);
    EXPECT_EQ(view.controls.size(), controls);
  }
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(s->Settings().StreamKey, "");
  EXPECT_TRUE(view.clipboard.empty());
  EXPECT_EQ(view.putAway, 0);
  EXPECT_TRUE(view.notifications.empty());
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(rm->Running());
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(loop.PendingTimers(), 0u);
}

// --- FFmpeg missing -----------------------------------------------------------

const std::string kNoFFmpegFailure = std::string(session::MsgStartFailedPrefix) + session::CauseNoFFmpeg;

TEST_F(SessionTest, MissingFFmpegIsSaidAtOpenAndAPressFailsInWordsWithoutALaunch) {
  Setup setup;
  setup.ffmpegFound = [] { return false; };
  Make(setup);
  EXPECT_EQ(view.ffmpegNotices, std::vector<std::string>{session::MsgFFmpegMissing}) << view.Transcript();
  EXPECT_EQ(view.statuses, std::vector<StatusCall>{kStoppedCall});

  // What the user typed wrong is still said first.
  s->StartPressed(Input("", session::ModeDesktop));
  EXPECT_EQ(view.StatusText(), session::MsgNoKey);
  loop.Advance(session::RefusalDuration);

  const auto controls = view.controls.size();
  s->StartPressed(Input(" key-m ", session::ModeDesktop));
  loop.RunPending();
  EXPECT_EQ(view.StatusText(), kNoFFmpegFailure) << view.Transcript();
  EXPECT_FALSE(s->Locked());
  EXPECT_EQ(view.controls.size(), controls);
  EXPECT_EQ(view.putAway, 0);
  EXPECT_TRUE(view.clipboard.empty());
  // The key is kept for the press that follows the fix.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].StreamKey, "key-m");
  EXPECT_EQ(view.ffmpegNotices.size(), 1u) << "the notice stays as it was";
  // The failure holds its full time, then the idle state is back.
  loop.Advance(session::FailureDuration - 1ms);
  EXPECT_EQ(view.StatusText(), kNoFFmpegFailure);
  loop.Advance(1ms);
  EXPECT_EQ(view.StatusText(), kStopped);
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(rm->Running());
  EXPECT_FALSE(s->Live());
}

TEST_F(SessionTest, TheNoticeFollowsFFmpegAtEachPress) {
  bool found = true;
  Setup setup;
  setup.ffmpegFound = [&found] { return found; };
  Make(setup);
  EXPECT_TRUE(view.ffmpegNotices.empty()) << view.Transcript();

  // Gone since the window opened: said at the press, which fails.
  found = false;
  s->StartPressed(Input("key-n", session::ModeDesktop));
  loop.RunPending();
  EXPECT_EQ(view.ffmpegNotices, std::vector<std::string>{session::MsgFFmpegMissing});
  EXPECT_EQ(view.StatusText(), kNoFFmpegFailure);
  EXPECT_TRUE(launches().empty());

  // Put back before the next press: the notice goes and the start proceeds.
  found = true;
  ASSERT_TRUE(StartStreaming(Input("key-n", session::ModeDesktop)));
  EXPECT_EQ(view.ffmpegNotices, (std::vector<std::string>{session::MsgFFmpegMissing, ""}));
  EXPECT_EQ(launchesAtLeast(1).size(), 1u);
  EXPECT_TRUE(s->Locked());
}

TEST_F(SessionTest, ALaterMessageReplacesAnEarlierOneForItsOwnFullTime) {
  Make();
  s->StartPressed(Input("", session::ModeDesktop));
  loop.Advance(3s);
  s->StartPressed(Input("k", session::ModeWindow));
  loop.Advance(1s);  // when the first would have ended
  EXPECT_EQ(view.StatusText(), session::MsgNoWindow);
  loop.Advance(session::RefusalDuration - 1s - 1ms);
  EXPECT_EQ(view.StatusText(), session::MsgNoWindow);
  loop.Advance(1ms);
  EXPECT_EQ(view.StatusText(), kStopped);
}

// Unlike a failure, a plain message is only there until the state changes.
TEST_F(SessionTest, APlainMessageGivesWayToAStateReport) {
  Setup setup;
  setup.wayland = true;
  Make(setup);
  struct Case {
    const char* why;
    std::function<void()> show;
    std::string msg;
    ffmpeg::StateChange report;
  };
  const std::vector<Case> cases{
      {"refusal, stop report",
       [&] { s->StartPressed(Input("", session::ModeDesktop)); },
       session::MsgNoKey,
       {ffmpeg::StateStopped, std::nullopt}},
      {"refusal, failure report",
       [&] { s->StartPressed(Input("k", session::ModeCamera)); },
       session::MsgNoCamera,
       {ffmpeg::StateStopped, platform::Error("ffmpegが即座に終了しました")}},
      {"Wayland warning, stop report",
       [&] { s->ModeChanged(session::ModeDesktop); },
       session::MsgWaylandCapture,
       {ffmpeg::StateStopped, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.show();
    ASSERT_EQ(view.StatusText(), c.msg);
    const auto before = view.statuses.size();
    ASSERT_TRUE(sm->StateCh().tryPush(c.report));
    ASSERT_TRUE(loop.RunUntil([&] { return view.statuses.size() > before; }));
    EXPECT_EQ(view.statuses.back(), kStoppedCall);
    // Its end, had it stayed, would come now: nothing more happens.
    loop.Advance(session::FailureDuration);
    EXPECT_EQ(view.statuses.size(), before + 1) << view.Transcript();
  }
}

// --- accepted presses ---------------------------------------------------------

struct AcceptedCase {
  const char* name;
  std::string typedKey;
  std::string key;  // as trimmed
  std::string mode;
  std::string target;
  bool nvenc;
  Args head;
  std::vector<std::string> entries;  // the list a refresh of the mode shows
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class AcceptedPress : public SessionTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedPress, SavesCopiesLocksPutsAwayAndStreams) {
  const AcceptedCase& c = GetParam();
  targets.SetMonitors(TwoMonitors());
  targets.SetWindows({{"メモ帳 \"a b\"", 0x10}, {"端末", 0x20}});
  targets.SetCameras({"USB カメラ"});
  Make();

  s->ModeChanged(c.mode);
  const bool listed = session::KindOfMode(c.mode) != TargetKind::None;
  EXPECT_EQ(view.targetRow, std::vector<bool>{listed});
  if (listed) {
    ASSERT_TRUE(loop.RunUntil([&] { return !view.targets.empty(); }));
    EXPECT_EQ(view.targets.back(), c.entries);
    EXPECT_EQ(view.Controls(), ControlsCall{});
  }

  const auto before = view.statuses.size();
  ASSERT_TRUE(StartStreaming(Input(c.typedKey, c.mode, c.target, c.nvenc)));
  EXPECT_EQ(launchesAtLeast(1), std::vector<Args>{Line(c.head, c.key)});
  EXPECT_EQ(view.clipboard, std::vector<std::string>{wrenfield::ViewURL(c.key)});
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].StreamKey, c.key);
  EXPECT_EQ(s->Settings().StreamKey, c.key);
  EXPECT_EQ(view.Controls(), (ControlsCall{true, false}));
  EXPECT_TRUE(s->Locked());
  EXPECT_EQ(view.putAway, 1);
  EXPECT_EQ(Seen(view.statuses, before), (std::vector<StatusCall>{kConnectingCall, kStreamingCall}));
  EXPECT_TRUE(rm->Running());
  EXPECT_TRUE(view.notifications.empty());
  for (const auto& st : view.statuses) EXPECT_NE(st.text, session::MsgWaylandCapture);

  const auto pid = fakePid();
  ASSERT_TRUE(pid);
  s->StopPressed();
  EXPECT_EQ(view.Controls(), ControlsCall{});
  EXPECT_EQ(view.statuses.back(), kStoppedCall);
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(rm->Running());
  EXPECT_TRUE(fake::ProcessGone(*pid, kGenerous));
  // The stop's own report follows and says the same.
  ASSERT_TRUE(loop.RunUntil([&] { return view.statuses.size() >= before + 4; }));
  EXPECT_EQ(view.statuses.back(), kStoppedCall);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AcceptedPress,
    ::testing::Values(
        AcceptedCase{"Desktop", "  key-1 ", "key-1", session::ModeDesktop, "", false, kDesktopHead, {}},
        AcceptedCase{"NoMode", "key-0", "key-0", "", "メモ帳 \"a b\"", false, kDesktopHead, {}},
        AcceptedCase{"Monitor",
                     "\u3000key-2\t",
                     "key-2",
                     session::ModeMonitor,
                     "モニター2 (1280x1024)",
                     false,
                     kMonitor2Head,
                     {"メイン (1920x1080)", "モニター2 (1280x1024)"}},
        AcceptedCase{"Window",
                     "key-3",
                     "key-3",
                     session::ModeWindow,
                     "メモ帳 \"a b\"",
                     false,
                     WindowHead("メモ帳 \"a b\""),
                     {"メモ帳 \"a b\"", "端末"}},
        AcceptedCase{"CameraNVENC",
                     "key-4",
                     "key-4",
                     session::ModeCamera,
                     "USB カメラ",
                     true,
                     kCameraNVENCHead,
                     {"USB カメラ"}}),
    [](const ::testing::TestParamInfo<AcceptedCase>& p) { return std::string(p.param.name); });

// --- a start that fails -------------------------------------------------------

struct FailedCase {
  const char* name;
  bool seen;
  bool tray;
  bool resultFirst;  // the start task's result runs before the listener's stopped report
};

void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }

class FailedStart : public SessionTest, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(FailedStart, ShowsTheFailureForItsFullTimeUnlocksAndArmsNoRestart) {
  const FailedCase& c = GetParam();
  Setup setup;
  setup.timing = ExitTiming();
  Make(setup);
  SetFake("exit");
  view.seen = c.seen;
  view.tray = c.tray;
  s->StartPressed(Input("key-f", session::ModeWindow, "メモ帳"));
  EXPECT_TRUE(s->Locked());
  EXPECT_EQ(view.putAway, 1);

  // Three jobs come: the connecting and the stopped report through the
  // listener, and the start task's result. The last two have no order
  // between them; each case runs them in one order.
  ASSERT_TRUE(loop.AwaitQueued(3));
  const auto posters = loop.QueuedPosters();
  ASSERT_EQ(posters.size(), 3u);
  ASSERT_NE(posters[1] == posters[0], posters[2] == posters[0]) << "not one report and one result";
  const std::size_t result = posters[1] == posters[0] ? 2 : 1;
  const std::size_t report = 3 - result;
  loop.RunQueuedInOrder(c.resultFirst ? std::vector<std::size_t>{0, result, report}
                                      : std::vector<std::size_t>{0, report, result});
  loop.RunPending();

  const std::string msg = session::MsgStartFailedPrefix + kDiedError;
  EXPECT_EQ(view.StatusText(), msg) << view.Transcript();
  EXPECT_EQ(view.Dot(), session::ColorStopped);
  EXPECT_EQ(view.Controls(), ControlsCall{});
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(rm->Running());
  const bool notified = !c.seen && c.tray;
  EXPECT_EQ(view.notifications, notified ? std::vector<std::string>{msg} : std::vector<std::string>{});
  // A launch's report that comes after the failure (a fallback's, say) does
  // not put "接続中" over it.
  ASSERT_TRUE(sm->StateCh().tryPush({ffmpeg::StateConnecting, std::nullopt}));
  ASSERT_TRUE(loop.AwaitQueued(1));
  loop.RunPending();
  EXPECT_EQ(view.StatusText(), msg) << view.Transcript();
  EXPECT_EQ(view.Dot(), session::ColorStopped);
  // Accepted all the same: saved and copied.
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(view.clipboard.size(), 1u);

  loop.Advance(session::FailureDuration - 1ms);
  EXPECT_EQ(view.StatusText(), msg);
  loop.Advance(1ms);
  EXPECT_EQ(view.StatusText(), kStopped);
  EXPECT_EQ(launchesAtLeast(1), std::vector<Args>{Line(WindowHead("メモ帳"), "key-f")});
}

INSTANTIATE_TEST_SUITE_P(Orders, FailedStart,
                         ::testing::Values(FailedCase{"HiddenWithTray_ReportFirst", false, true, false},
                                           FailedCase{"HiddenWithTray_ResultFirst", false, true, true},
                                           FailedCase{"SeenWithTray_ResultFirst", true, true, true},
                                           FailedCase{"MinimisedNoTray_ReportFirst", false, false, false},
                                           FailedCase{"SeenNoTray_ResultFirst", true, false, true}),
                         [](const ::testing::TestParamInfo<FailedCase>& p) {
                           return std::string(p.param.name);
                         });

// A view call may wait on the system (on Windows the tray's text waits for
// the shell): the stream must already be over when the window hears of a
// stop or of the end, whatever the window does then.
TEST_F(SessionTest, StopAndTheEndEndTheStreamBeforeTheWindowHearsOfThem) {
  Make();
  bool runningAtACall = false;
  std::size_t calls = 0;
  const auto watch = [&] {
    ++calls;
    runningAtACall = runningAtACall || sm->Running();
  };
  for (const bool end : {false, true}) {
    SCOPED_TRACE(end ? "the end" : "stop");
    view.onCall = nullptr;
    ASSERT_TRUE(StartStreaming(Input("key-v", session::ModeDesktop)));
    ASSERT_TRUE(sm->Running());
    calls = 0;
    runningAtACall = false;
    view.onCall = watch;
    if (end) {
      s->Shutdown();
    } else {
      s->StopPressed();
    }
    EXPECT_GT(calls, 0u) << "the window heard nothing";
    EXPECT_FALSE(runningAtACall) << view.Transcript();
    EXPECT_FALSE(sm->Running());
  }
  view.onCall = nullptr;
}

TEST_F(SessionTest, StopDuringTheStartsWaitsEndsItWithoutALaunchOrAFailure) {
  Setup setup;
  setup.timing = {1s, 1s, 1s, 1s};  // the stop surely lands inside them
  Make(setup);
  SetFake("exit");  // the desktop line dies: the manager would fall back
  s->StartPressed(Input("key-s", session::ModeDesktop));
  ASSERT_TRUE(loop.RunUntil([&] { return launches().size() == 1; }));
  s->StopPressed();
  const auto atStop = launches().size();
  EXPECT_EQ(view.Controls(), ControlsCall{});
  EXPECT_FALSE(s->Locked());
  EXPECT_EQ(view.statuses.back(), kStoppedCall);

  // The start task gives up at once and posts its result, the one job that
  // does not come from the listener, whose report of connecting came first.
  const std::thread::id listener = loop.AllPosters().at(0);
  ASSERT_TRUE(loop.RunUntil([&] {
    const auto all = loop.AllPosters();
    return std::any_of(all.begin(), all.end(), [&](std::thread::id id) { return id != listener; });
  }));
  std::this_thread::sleep_for(200ms);
  loop.RunPending();

  EXPECT_EQ(launches().size(), atStop);
  EXPECT_EQ(view.StatusText(), kStopped) << view.Transcript();
  for (const auto& st : view.statuses)
    EXPECT_EQ(st.text.rfind(session::MsgStartFailedPrefix, 0), std::string::npos);
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(rm->Running());
  EXPECT_TRUE(view.notifications.empty());
  // The stop may end the fake between its record and its pid file (under
  // Wine a start is slow enough for that); one that wrote its pid is gone.
  if (const auto pid = fake::ReadPidFile(pidFile, 2s)) {
    EXPECT_TRUE(fake::ProcessGone(*pid, kGenerous));
  }
  EXPECT_FALSE(sm->Running());
}

// Stopped after Start succeeded but before its result reached the UI thread:
// that result must not arm a restart for a stream the user has stopped.
TEST_F(SessionTest, StopBeforeTheStartsResultArrivesArmsNothing) {
  Make();
  s->StartPressed(Input("key-b", session::ModeDesktop));
  // Connecting, streaming, and the start task's result, none run yet.
  ASSERT_TRUE(loop.AwaitQueued(3));
  const auto pid = fakePid();
  ASSERT_TRUE(pid);
  s->StopPressed();
  loop.RunPending();
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(rm->Running());
  EXPECT_FALSE(s->Locked());
  EXPECT_TRUE(fake::ProcessGone(*pid, kGenerous));
  ASSERT_TRUE(loop.RunUntil([&] { return view.StatusText() == kStopped && loop.AllPosters().size() >= 4; }));
  loop.RunPending();
  EXPECT_EQ(view.StatusText(), kStopped) << view.Transcript();
  EXPECT_EQ(launches().size(), 1u);
}

// --- periodic restart and recovery --------------------------------------------

TEST_F(SessionTest, AFailedRestartIsRecoveredAndThenGivenUpWithAMessage) {
  Setup setup;
  setup.keepTrying = false;
  setup.timing = ExitTiming();
  setup.recovery = GatedRecovery(2);
  Make(setup);
  view.seen = false;
  ASSERT_TRUE(StartStreaming(Input("key-r", session::ModeWindow, "メモ帳")));
  const auto streaming = view.statuses.size();

  SetFake("exit");
  ticker.Release();  // the periodic tick; its start fails
  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  const std::vector<StatusCall> tick{kReconnectingCall, kStoppedCall, kConnectingCall, kReconnectingCall};
  ASSERT_TRUE(loop.RunUntil([&] {
    return !view.notifications.empty() && Seen(view.statuses, streaming) == tick;
  })) << view.Transcript();
  EXPECT_EQ(view.notifications, std::vector<std::string>{session::MsgStreamDropped});
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(s->Locked());
  EXPECT_TRUE(rm->Running());
  EXPECT_TRUE(rm->Recovering());

  ticker.Release();  // attempt 1 fails
  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  ticker.Release();  // attempt 2 fails: the last
  const std::string msg = session::MsgRecoveryGaveUpPrefix + kDiedError;
  ASSERT_TRUE(RunUntilStatus(msg));
  EXPECT_EQ(view.Dot(), session::ColorStopped);
  EXPECT_EQ(view.Controls(), ControlsCall{});
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(rm->Running());
  ASSERT_FALSE(view.notifications.empty());
  EXPECT_EQ(view.notifications.front(), session::MsgStreamDropped);
  EXPECT_EQ(view.notifications.back(), msg);
  EXPECT_EQ(Count(view.notifications, msg), 1u);
  // One incident, one "reconnecting" notification, whatever the attempts.
  EXPECT_EQ(Count(view.notifications, session::MsgStreamDropped), 1u);
  const Args line = Line(WindowHead("メモ帳"), "key-r");
  EXPECT_EQ(launchesAtLeast(4), std::vector<Args>(4, line));  // the start, the tick, two attempts

  loop.Advance(session::FailureDuration - 1ms);
  EXPECT_EQ(view.StatusText(), msg);
  loop.Advance(1ms);
  EXPECT_EQ(view.StatusText(), kStopped);
  // Given up for good: nothing launches any more.
  std::this_thread::sleep_for(300ms);
  loop.RunPending();
  EXPECT_EQ(launches().size(), 4u);
  EXPECT_EQ(view.StatusText(), kStopped);
}

TEST_F(SessionTest, ARecoveryThatStartsReturnsToStreaming) {
  Setup setup;
  setup.timing = ExitTiming();
  setup.recovery = GatedRecovery(3);
  Make(setup);
  view.seen = false;
  ASSERT_TRUE(StartStreaming(Input("key-g", session::ModeDesktop)));

  SetFake("exit");
  ticker.Release();
  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  ASSERT_TRUE(loop.RunUntil([&] { return !view.notifications.empty(); }));
  EXPECT_EQ(view.StatusText(), kReconnecting);

  SetFake("run");  // no launch is under way: the task waits at its back-off
  std::filesystem::remove(pidFile);
  ticker.Release();
  ASSERT_TRUE(RunUntilStatus(kStreaming));
  EXPECT_EQ(view.Dot(), session::ColorStreaming);
  ASSERT_TRUE(ticker.AwaitBlockedAt(Ticker::kGate));  // back to waiting for the next tick
  EXPECT_FALSE(rm->Recovering());
  EXPECT_TRUE(rm->Running());
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(s->Locked());
  EXPECT_EQ(view.notifications, std::vector<std::string>{session::MsgStreamDropped});
  // The start; the tick's desktop line and its fallback, both dead; the recovery.
  const Args desktop = Line(kDesktopHead, "key-g");
  const auto all = launchesAtLeast(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], desktop);
  EXPECT_EQ(all[1], desktop);
  EXPECT_EQ(all[2], Line(kGDIGrabHead, "key-g"));
  EXPECT_EQ(all[3], desktop);
  const auto pid = fakePid();
  ASSERT_TRUE(pid);
  EXPECT_FALSE(fake::ProcessGone(*pid, 0ms));
}

TEST_F(SessionTest, AStreamThatDiesOnItsOwnIsRecovered) {
  Setup setup;
  setup.recovery = GatedRecovery(3);
  Make(setup);
  view.seen = false;
  ASSERT_TRUE(StartStreaming(Input("key-d", session::ModeCamera, "USB カメラ")));
  const auto first = fakePid();
  ASSERT_TRUE(first);
  std::filesystem::remove(pidFile);

  fake::KillOnly(*first);
  ASSERT_TRUE(loop.RunUntil([&] { return !view.notifications.empty(); }));
  EXPECT_EQ(view.notifications, std::vector<std::string>{session::MsgStreamDropped});
  EXPECT_EQ(view.statuses.back(), kReconnectingCall);
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(s->Locked());

  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  ticker.Release();
  ASSERT_TRUE(RunUntilStatus(kStreaming));
  const auto second = fakePid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(fake::ProcessGone(*second, 0ms));
  const Args line =
      Line(Cat({"-f", "dshow", "-i", "video=USB カメラ", "-vf", "fps=10," + kPad}, kX264), "key-d");
  EXPECT_EQ(launchesAtLeast(2), std::vector<Args>(2, line));
  ASSERT_TRUE(ticker.AwaitBlockedAt(Ticker::kGate));
  EXPECT_TRUE(s->Locked());
  EXPECT_EQ(view.notifications.size(), 1u);
}

// The drop reaches the UI thread while the start's result is still on its
// way: the restart is armed afterwards and must then bring the stream back.
TEST_F(SessionTest, ADeathBeforeTheRestartIsArmedIsRecoveredToo) {
  Setup setup;
  setup.recovery = GatedRecovery(3);
  Make(setup);
  s->StartPressed(Input("key-e", session::ModeDesktop));
  // The listener's connecting and streaming reports, and the start task's
  // result, none run yet.
  ASSERT_TRUE(loop.AwaitQueued(3));
  ASSERT_TRUE(AwaitPublishEvidence());  // it published before it died
  const auto pid = fakePid();
  ASSERT_TRUE(pid);
  std::filesystem::remove(pidFile);
  fake::KillOnly(*pid);
  ASSERT_TRUE(loop.AwaitQueued(4));  // the drop
  const auto posters = loop.QueuedPosters();
  ASSERT_EQ(posters.size(), 4u);
  ASSERT_NE(posters[1] == posters[0], posters[2] == posters[0]) << "not two reports and one result";
  const std::size_t result = posters[1] == posters[0] ? 2 : 1;
  const std::size_t streamingReport = 3 - result;
  loop.RunQueuedInOrder({0, streamingReport, 3, result});
  loop.RunPending();

  EXPECT_EQ(view.statuses.back(), kReconnectingCall) << view.Transcript();
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(rm->Running());
  EXPECT_TRUE(view.notifications.empty());  // the window is seen
  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  ticker.Release();
  ASSERT_TRUE(RunUntilStatus(kStreaming));
  EXPECT_EQ(launchesAtLeast(2), std::vector<Args>(2, Line(kDesktopHead, "key-e")));
  const auto second = fakePid();
  ASSERT_TRUE(second);
  EXPECT_FALSE(fake::ProcessGone(*second, 0ms));
}

TEST_F(SessionTest, WithoutPeriodicRestartADeadStreamIsReportedLost) {
  Make();
  rm->SetInterval(0s);  // disabled: nothing would bring the stream back
  view.seen = false;
  s->StartPressed(Input("key-z", session::ModeDesktop));
  ASSERT_TRUE(RunUntilPublished([&] { return s->Live() && view.StatusText() == kStreaming; }));
  EXPECT_FALSE(rm->Running());
  const auto pid = fakePid();
  ASSERT_TRUE(pid);
  fake::KillOnly(*pid);
  ASSERT_TRUE(RunUntilStatus(session::MsgStreamLost));
  EXPECT_EQ(view.Dot(), session::ColorStopped);
  EXPECT_EQ(view.Controls(), ControlsCall{});
  EXPECT_FALSE(s->Live());
  EXPECT_EQ(view.notifications, std::vector<std::string>{session::MsgStreamLost});
  loop.Advance(session::FailureDuration - 1ms);
  EXPECT_EQ(view.StatusText(), session::MsgStreamLost);
  loop.Advance(1ms);
  EXPECT_EQ(view.StatusText(), kStopped);
  EXPECT_EQ(launches().size(), 1u);
}

// A stop made at any moment of a periodic restart ends it for good. Which
// part of the tick each stop hit is counted and printed.
TEST_F(SessionTest, AStopDuringATickIsNeverFollowedByALaunch) {
  using clock = std::chrono::steady_clock;
  Make();
  constexpr int kRounds = WRENFIELD_STOP_ROUNDS;
  constexpr int kPhases = 5;
  constexpr auto kSettle = 300ms;  // far beyond a pause and a launch
  const char* const phaseNames[kPhases] = {"before the tick began", "in its stop",
                                           "in its pause, before the launch", "launched, in its start's wait",
                                           "after the tick"};
  const unsigned seed = std::random_device{}();
  std::mt19937_64 rng(seed);

  // How far the tick has come, from the restart task's waits and the record.
  Ticker::Counts before;
  std::size_t launched = 0;
  // The record is read only when the waits cannot tell: it is the slow part.
  const auto phaseNow = [&] {
    const auto at = ticker.Snapshot();
    if (at.gatesPassed == before.gatesPassed) return 0;
    if (at.shortWaits == before.shortWaits) return 1;
    if (at.gatesBegun != before.gatesBegun) return 4;
    return launches().size() == launched ? 2 : 3;
  };
  // When each phase begins, from the moment the restart task passes its
  // gate. The first rounds let their ticks run through to learn them on this
  // machine (the quickest of them, as the very first launch is slow); each
  // later round picks a phase at random and stops at a random moment of it,
  // so each phase gets its share wherever the test runs.
  constexpr int kLearning = 3;
  std::vector<clock::duration> begins(kPhases + 1, clock::duration::max());
  begins[0] = begins[1] = clock::duration{};
  int landed[kPhases] = {};
  std::size_t late = 0;
  int rounds = 0;
  for (; rounds < kRounds && !HasFailure(); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds) + ", seed " + std::to_string(seed));
    std::filesystem::remove(pidFile);
    std::filesystem::remove(record);  // short, so reading it takes no time
    ASSERT_TRUE(StartStreaming(Input("key-t", session::ModeDesktop)));
    ASSERT_TRUE(fakePid());  // written after the fake recorded its launch
    before = ticker.Snapshot();
    launched = launches().size();

    const int target = rounds < kLearning ? kPhases - 1 : static_cast<int>(rng() % kPhases);
    ticker.Release();
    if (target > 0) {
      const auto deadline = clock::now() + kGenerous;
      while (ticker.Snapshot().gatesPassed == before.gatesPassed && clock::now() < deadline) {
      }
      const auto passed = clock::now();
      if (rounds < kLearning) {
        for (int reached = 1; reached < kPhases - 1 && clock::now() < deadline;) {
          const int p = phaseNow();
          for (int k = reached + 1; k <= p; ++k) begins[k] = std::min(begins[k], clock::now() - passed);
          reached = std::max(reached, p);
        }
        begins[kPhases] = begins[kPhases - 1] + 20ms;
      } else {
        const auto width = (begins[target + 1] - begins[target]).count();
        const auto spin =
            begins[target] + clock::duration(width > 0 ? static_cast<clock::rep>(rng() % width) : 0);
        while (clock::now() - passed < spin) {
        }
      }
    }
    const int phase = phaseNow();
    // The tick's own launches so far: its launch and, when that FFmpeg ended
    // on its own before the stop (seen under Wine now and then), the
    // fallback line.
    const auto beforeStop = launches().size();
    s->StopPressed();
    const auto atStop = launches().size();
    ++landed[phase];

    EXPECT_FALSE(s->Locked());
    EXPECT_FALSE(s->Live());
    EXPECT_FALSE(rm->Running());
    EXPECT_EQ(view.statuses.back(), kStoppedCall);
    std::this_thread::sleep_for(kSettle);
    loop.RunPending();
    // A process the stop ended while it was starting may still record
    // itself just after; what matters is that none lives on.
    const auto after = launches().size();
    late += after - atStop;
    const auto pid = fakePid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(fake::ProcessGone(*pid, kGenerous))
        << "alive after the stop; it landed " << phaseNames[phase];
    // At most the one launch that may have been under way when the stop came.
    EXPECT_LE(after, std::max(launched, beforeStop) + 1)
        << "a launch after the stop; it landed " << phaseNames[phase] << ", " << beforeStop - launched
        << " launches of the tick before it";
    // Stale jobs of the tick (its "reconnecting") change nothing.
    EXPECT_EQ(view.StatusText(), kStopped) << "it landed " << phaseNames[phase];
  }
  std::cout << "[ stops    ] " << rounds << " rounds (seed " << seed << "); after the gate, phases begin at";
  for (int i = 2; i < kPhases; ++i)
    std::cout << " " << std::chrono::duration_cast<std::chrono::microseconds>(begins[i]).count() << " us";
  std::cout << "; stops landed:";
  for (int i = 0; i < kPhases; ++i) std::cout << " " << phaseNames[i] << " " << landed[i] << ";";
  std::cout << " recorded after the stop returned: " << late << "\n";
}

// --- target lists ---------------------------------------------------------------

// A monitor refresh, then a window refresh before it ends; the older one
// ends last or first.
class SupersededRefresh : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SupersededRefresh, IsDiscarded) {
  const bool olderEndsFirst = GetParam();
  targets.SetMonitors(TwoMonitors());
  targets.SetWindows({{"端末", 1}});
  Make();

  targets.Hold(TargetKind::Monitor);
  s->ModeChanged(session::ModeMonitor);
  EXPECT_EQ(view.targetRow, std::vector<bool>{true});
  EXPECT_EQ(view.Controls(), (ControlsCall{false, true}));
  ASSERT_TRUE(targets.AwaitCalls(TargetKind::Monitor, 1));
  if (olderEndsFirst) targets.Hold(TargetKind::Window);
  s->ModeChanged(session::ModeWindow);

  if (olderEndsFirst) {
    ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, 1));
    targets.Release(TargetKind::Monitor);
    ASSERT_TRUE(targets.AwaitLiveTasks(1));  // the older one is done, the newer still runs
    loop.RunPending();
    EXPECT_TRUE(view.targets.empty());
    EXPECT_EQ(view.Controls(), (ControlsCall{false, true})) << "idle while the newer refresh still runs";
    targets.Release(TargetKind::Window);
  }
  ASSERT_TRUE(loop.RunUntil([&] { return !view.targets.empty(); }));
  targets.Release(TargetKind::Monitor);
  ASSERT_TRUE(targets.AwaitLiveTasks(0));
  loop.RunPending();
  EXPECT_EQ(view.targets, std::vector<std::vector<std::string>>{{"端末"}});
  EXPECT_EQ(view.Controls(), ControlsCall{});
  EXPECT_EQ(view.controls.size(), 4u) << view.Transcript();  // Begin, busy, busy, idle

  // Nor were its monitors stored: a start resolves only what was on show.
  s->StartPressed(Input("k", session::ModeMonitor, "モニター2 (1280x1024)"));
  EXPECT_EQ(view.StatusText(), session::MsgMonitorLookup);
  EXPECT_TRUE(launches().empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, SupersededRefresh, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "OlderEndsFirst" : "OlderEndsLast");
                         });

TEST_F(SessionTest, ARefreshEndingWhileLockedLeavesTheControlsLocked) {
  targets.SetWindows({{"メモ帳", 1}});
  Make();
  targets.Hold(TargetKind::Window);
  s->ModeChanged(session::ModeWindow);
  ASSERT_TRUE(targets.AwaitCalls(TargetKind::Window, 1));
  s->StartPressed(Input("key-l", session::ModeWindow, "メモ帳"));
  EXPECT_EQ(view.Controls(), (ControlsCall{true, true}));
  ASSERT_TRUE(RunUntilStatus(kStreaming));

  targets.Release(TargetKind::Window);
  ASSERT_TRUE(loop.RunUntil([&] { return !view.targets.empty(); }));
  EXPECT_EQ(view.targets.back(), std::vector<std::string>{"メモ帳"});
  EXPECT_EQ(view.Controls(), (ControlsCall{true, false}));
  EXPECT_TRUE(s->Locked());

  s->StopPressed();
  EXPECT_EQ(view.Controls(), ControlsCall{});
}

TEST_F(SessionTest, ARefreshThatFindsNothingShowsTheModesOwnEntry) {
  Make();  // every enumeration finds nothing
  struct Case {
    std::string mode;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases{
      {session::ModeMonitor, {session::EntryNoMonitor}},
      {session::ModeWindow, {session::EntryNoWindow}},
      {session::ModeCamera, {session::EntryNoCamera}},
      {session::ModeDesktop, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto before = view.targets.size();
    s->RefreshPressed(c.mode);
    EXPECT_EQ(view.Controls(), (ControlsCall{false, true}));
    ASSERT_TRUE(loop.RunUntil([&] { return view.targets.size() > before; }));
    EXPECT_EQ(view.targets.back(), c.entries);
    EXPECT_EQ(view.Controls(), ControlsCall{});
  }
}

TEST_F(SessionTest, WaylandWarnsForScreenCaptureModesOnly) {
  Setup setup;
  setup.wayland = true;
  Make(setup);
  struct Case {
    std::string mode;
    bool warned;
  };
  const std::vector<Case> cases{
      {session::ModeDesktop, true},
      {session::ModeMonitor, true},
      {session::ModeWindow, true},
      {session::ModeCamera, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto before = view.statuses.size();
    s->ModeChanged(c.mode);
    if (!c.warned) {
      EXPECT_EQ(view.statuses.size(), before);
      continue;
    }
    ASSERT_EQ(view.statuses.size(), before + 1);
    EXPECT_EQ(view.statuses.back(), (StatusCall{session::MsgWaylandCapture, std::nullopt}));
    loop.Advance(session::FailureDuration - 1ms);
    EXPECT_EQ(view.StatusText(), session::MsgWaylandCapture);
    loop.Advance(1ms);
    EXPECT_EQ(view.StatusText(), kStopped);
  }
  ASSERT_TRUE(targets.AwaitLiveTasks(0));
  loop.RunPending();
  EXPECT_EQ(view.StatusText(), kStopped);
}

// With a probe of the portal, the note waits for its answer and says why the
// portal cannot capture; a mode chosen after the answer says it at once.
TEST_F(SessionTest, WaylandNoteSaysWhatThePortalOffersOnceItAnswered) {
  using session::ScreenCast;
  struct Case {
    const char* why;
    session::ScreenCastProbe found;
    std::string says;  // part of the note
  };
  const std::vector<Case> cases{
      {"offered", {ScreenCast::Offered, 4}, session::MsgWaylandCapture},
      {"no bus", {ScreenCast::NoBus, 0}, "D-Busのセッションがない"},
      {"no portal", {ScreenCast::NoPortal, 0}, "デスクトップポータル (xdg-desktop-portal) がない"},
      {"no interface", {ScreenCast::NoInterface, 0}, "画面共有 (ScreenCast) がない"},
      {"too old", {ScreenCast::TooOld, 3}, "古いため (バージョン3、4以上が必要)"},
      {"no answer", {ScreenCast::NoAnswer, 0}, "まだ応答していません"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int asked = 0;
    std::function<void(session::ScreenCastProbe)> answer;
    Setup setup;
    setup.wayland = true;
    setup.probeScreenCast = [&](std::function<void(session::ScreenCastProbe)> done) {
      ++asked;
      answer = std::move(done);
    };
    Make(setup);
    EXPECT_EQ(asked, 1);
    const auto before = view.statuses.size();
    s->ModeChanged(session::ModeDesktop);
    loop.RunPending();
    EXPECT_EQ(view.statuses.size(), before) << "nothing before the portal answered";
    // The answer may come on any thread.
    std::thread([&] { answer(c.found); }).join();
    ASSERT_TRUE(loop.RunUntil([&] { return view.statuses.size() > before; }));
    const std::string note = view.StatusText();
    EXPECT_NE(note.find(c.says), std::string::npos) << note;
    EXPECT_EQ(note.rfind("⚠ ", 0), 0u) << note;
    if (c.found.support != ScreenCast::Offered) {
      EXPECT_NE(note, session::MsgWaylandCapture);
    }
    loop.Advance(session::FailureDuration);
    EXPECT_EQ(view.StatusText(), kStopped);
    // Later choices say it at once; a camera needs no portal.
    s->ModeChanged(session::ModeCamera);
    EXPECT_EQ(view.StatusText(), kStopped);
    s->ModeChanged(session::ModeMonitor);
    EXPECT_EQ(view.StatusText(), note);
    loop.Advance(session::FailureDuration);
    ASSERT_TRUE(targets.AwaitLiveTasks(0));
    loop.RunPending();
    s.reset();
  }
}

// An answer that comes while a stream runs, or before any mode was chosen,
// or after the session has gone, shows nothing; an X11 session never asks.
TEST_F(SessionTest, WaylandProbeAnswerOnlyShowsAtAModesChoice) {
  std::function<void(session::ScreenCastProbe)> answer;
  int asked = 0;
  Setup setup;
  setup.probeScreenCast = [&](std::function<void(session::ScreenCastProbe)> done) {
    ++asked;
    answer = std::move(done);
  };
  Make(setup);
  EXPECT_EQ(asked, 0) << "an X11 session asked the portal";
  s.reset();

  setup.wayland = true;
  Make(setup);
  EXPECT_EQ(asked, 1);
  auto before = view.statuses.size();
  answer({session::ScreenCast::NoPortal, 0});
  loop.RunPending();
  EXPECT_EQ(view.statuses.size(), before) << view.Transcript();
  s.reset();

  Make(setup);
  s->ModeChanged(session::ModeDesktop);
  ASSERT_TRUE(StartStreaming(Input("key-w", session::ModeDesktop)));
  before = view.statuses.size();
  answer({session::ScreenCast::NoPortal, 0});
  loop.RunPending();
  EXPECT_EQ(view.statuses.size(), before) << view.Transcript();
  s->StopPressed();
  s.reset();

  Make(setup);
  s->ModeChanged(session::ModeDesktop);
  s.reset();
  answer({session::ScreenCast::NoPortal, 0});  // dropped: nothing to show it
  loop.RunPending();
}

// --- shutdown -----------------------------------------------------------------

TEST_F(SessionTest, ShutdownEndsTheStreamAndLaterPressesDoNothing) {
  Make();
  ASSERT_TRUE(StartStreaming(Input("key-x", session::ModeDesktop)));
  const auto pid = fakePid();
  ASSERT_TRUE(pid);
  s->Shutdown();
  EXPECT_FALSE(rm->Running());
  EXPECT_FALSE(sm->Running());
  EXPECT_TRUE(fake::ProcessGone(*pid, kGenerous));

  s->StopPressed();
  s->StartPressed(Input("key-y", session::ModeDesktop));
  s->Shutdown();
  std::this_thread::sleep_for(200ms);
  loop.RunPending();
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(view.putAway, 1);
  EXPECT_EQ(launches().size(), 1u);
}

}  // namespace
}  // namespace sessiontest
