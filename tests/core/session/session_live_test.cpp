// What "配信中" rests on: the launch's first progress line, the progress and
// delivery watchdogs on the loop's clock, the current figures, and the
// epochs that keep a late result from an earlier stream off a newer one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/session/session_fixture.h"
#include "session/liveness.h"
#include "session/session.h"
#include "wrenfield/wrenfield.h"

namespace sessiontest {
namespace {

const std::string kConnecting = "接続中";
const std::string kStreaming = "配信中";
const std::string kReconnecting = "再接続中";

bool EverShown(const RecordingView& v, const std::string& text) {
  return std::any_of(v.statuses.begin(), v.statuses.end(),
                     [&](const StatusCall& s) { return s.text == text; });
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class LiveTest : public SessionTest {
 protected:
  // Virtual seconds of a stream whose FFmpeg goes on printing progress: each
  // second passes only once the latest launch printed more, as it would.
  void HoldAdvancing(int seconds) {
    for (int i = 0; i < seconds && !HasFailure(); ++i) {
      const std::int64_t before = frame();
      const auto deadline = std::chrono::steady_clock::now() + kGenerous;
      while (frame() <= before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ASSERT_GT(frame(), before) << "the fake printed no more progress";
      loop.Advance(session::HealthInterval);
    }
  }
  std::int64_t frame() {
    const auto h = sm->CurrentHealth();
    return h.Latest ? h.Latest->Frame : -1;
  }
};

// --- the publish ------------------------------------------------------------------

struct NoPublishCase {
  const char* name;
  std::optional<std::string> progress;   // FAKE_FFMPEG_PROGRESS
  std::optional<std::string> exitAfter;  // FAKE_FFMPEG_EXIT_AFTER
  std::optional<std::string> exitOutput;
  std::string why;  // what the failure names
};

void PrintTo(const NoPublishCase& c, std::ostream* os) { *os << c.name; }

class StartWithoutPublish : public LiveTest, public ::testing::WithParamInterface<NoPublishCase> {};

// FFmpeg running past the manager's check is not yet publishing: the line
// says connecting, and a press whose launch never prints progress fails at
// once, in words, with nothing retried.
TEST_P(StartWithoutPublish, IsAFailedStartAndNeverShownLive) {
  const NoPublishCase& c = GetParam();
  Setup setup;
  setup.recovery = GatedRecovery(3);
  Make(setup);
  fake::ScopedEnv progress("FAKE_FFMPEG_PROGRESS", c.progress);
  fake::ScopedEnv exitAfter("FAKE_FFMPEG_EXIT_AFTER", c.exitAfter);
  fake::ScopedEnv exitOutput("FAKE_FFMPEG_EXIT_OUTPUT", c.exitOutput);
  s->StartPressed(Input("key-p", session::ModeDesktop));
  const auto pid = fakePid();
  ASSERT_TRUE(pid);

  const std::string failure = session::MsgStartFailedPrefix + c.why;
  if (c.exitAfter) {
    // It ends on its own after the manager's check, before any progress.
    ASSERT_TRUE(loop.RunUntil([&] { return StartsWith(view.StatusText(), failure); })) << view.Transcript();
  } else {
    // The manager's reports of connecting and streaming, and the start's result.
    ASSERT_TRUE(loop.RunUntil([&] { return loop.AllPosters().size() >= 3; }));
    EXPECT_EQ(view.StatusText(), kConnecting);
    loop.Advance(session::PublishTimeout - 100ms);
    EXPECT_EQ(view.StatusText(), kConnecting);
    EXPECT_TRUE(s->Locked());
    loop.Advance(100ms);
    EXPECT_TRUE(StartsWith(view.StatusText(), failure)) << view.Transcript();
  }
  EXPECT_EQ(view.Dot(), session::ColorStopped);
  EXPECT_FALSE(EverShown(view, kStreaming)) << view.Transcript();
  EXPECT_EQ(view.Controls(), ControlsCall{});
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(rm->Running());
  EXPECT_TRUE(fake::ProcessGone(*pid, kGenerous));
  EXPECT_EQ(view.StatusText().find("key-p"), std::string::npos);
  // No recovery cycle: the one launch, nothing after it.
  loop.Advance(session::FailureDuration);
  std::this_thread::sleep_for(300ms);
  loop.RunPending();
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(view.StatusText(), "停止中");
}

INSTANTIATE_TEST_SUITE_P(
    Launches, StartWithoutPublish,
    ::testing::Values(NoPublishCase{"SilentIngest", std::nullopt, std::nullopt, std::nullopt,
                                    session::CauseNoAnswer},
                      NoPublishCase{"EndsAfterTheCheck", std::nullopt, "400", "Connection timed out\n",
                                    std::string(session::CauseEndedEarly) + " (Connection timed out)"},
                      NoPublishCase{"RefusedAfterTheCheck", std::nullopt, "400",
                                    "[rtmp @ 0x5600] Server error: Already publishing\n"
                                    "rtmp://127.0.0.1/live/key-p: Operation not permitted\n",
                                    session::CauseRefused},
                      // nginx-rtmp's "deny publish": the first report goes out with the
                      // header, then the server closes the connection on the publish.
                      NoPublishCase{"ClosedAfterTheHeader", std::nullopt, "400",
                                    "frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A "
                                    "speed=   0x    \rav_interleaved_write_frame(): Broken pipe\n",
                                    session::CauseRefused}),
    [](const ::testing::TestParamInfo<NoPublishCase>& p) { return std::string(p.param.name); });

// A refusal within the manager's check fails the start in the same words.
TEST_F(LiveTest, ARefusalBeforeTheCheckIsNamed) {
  Setup setup;
  setup.timing = ExitTiming();
  Make(setup);
  SetFake("exit");
  fake::ScopedEnv out("FAKE_FFMPEG_EXIT_OUTPUT", "[rtmp @ 0x5600] Server error: Already publishing\n");
  s->StartPressed(Input("key-q", session::ModeWindow, "メモ帳"));
  const std::string msg = std::string(session::MsgStartFailedPrefix) + session::CauseRefused +
                          " (Server error: Already publishing)";
  ASSERT_TRUE(RunUntilStatus(msg));
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(rm->Running());
}

// A slow ingest: connecting until its first progress line, then live at once.
TEST_F(LiveTest, LiveFollowsTheFirstProgressLine) {
  Make();
  fake::ScopedEnv delay("FAKE_FFMPEG_PROGRESS_DELAY", "600");
  s->StartPressed(Input("key-s", session::ModeDesktop));
  ASSERT_TRUE(loop.RunUntil([&] { return sm->Running() && view.StatusText() == kConnecting; }));
  while (!sm->CurrentHealth().Latest) {
    EXPECT_NE(view.StatusText(), kStreaming) << view.Transcript();
    ASSERT_LT(loop.Now() - std::chrono::steady_clock::time_point{}, std::chrono::hours(25))
        << "no progress came";
    std::this_thread::sleep_for(20ms);
    loop.RunPending();
  }
  EXPECT_FALSE(EverShown(view, kStreaming));
  loop.Advance(session::PublishPoll);
  EXPECT_EQ(view.StatusText(), kStreaming) << view.Transcript();
  EXPECT_EQ(view.Dot(), session::ColorStreaming);
  EXPECT_TRUE(s->Live());
}

// --- the watchdogs, on the loop's clock -----------------------------------------------

struct WatchCase {
  const char* name;
  std::string progress;  // the fake's progress: endless, or a few lines then silence
  bool stalls;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class ProgressWatchdog : public LiveTest, public ::testing::WithParamInterface<WatchCase> {};

// Quiet time counts from the later of the last progress and going live: the
// silent fake printed its lines long before the stream went live in loop time.
TEST_P(ProgressWatchdog, DropsOnlyAStreamThatStoppedAdvancing) {
  const WatchCase& c = GetParam();
  Setup setup;
  setup.recovery = GatedRecovery(3);
  Make(setup);
  fake::ScopedEnv progress("FAKE_FFMPEG_PROGRESS", c.progress);
  loop.Advance(std::chrono::minutes(5));  // the clock is far from its start
  ASSERT_TRUE(StartStreaming(Input("key-w", session::ModeDesktop)));
  if (c.stalls) {
    loop.Advance(setup.stallTimeout);
    EXPECT_EQ(view.StatusText().rfind(kStreaming, 0), 0u) << view.Transcript();
    loop.Advance(session::HealthInterval);
  } else {
    HoldAdvancing(static_cast<int>(setup.stallTimeout / session::HealthInterval) + 3);
  }
  EXPECT_EQ(view.StatusText() == kReconnecting, c.stalls) << view.Transcript();
  EXPECT_EQ(rm->Recovering(), c.stalls);
  EXPECT_TRUE(s->Live());
}

INSTANTIATE_TEST_SUITE_P(Streams, ProgressWatchdog,
                         ::testing::Values(WatchCase{"Advancing", kProgress, false},
                                           WatchCase{"Stalled", "1:10", true}),
                         [](const ::testing::TestParamInfo<WatchCase>& p) {
                           return std::string(p.param.name);
                         });

// Counters a test sets, read by the session as its delivery function.
struct FakeDelivery {
  std::atomic<std::uint64_t> acked{0};
  std::atomic<std::uint64_t> unacked{0};
  std::function<std::optional<platform::TcpDelivery>()> Fn() {
    return [this]() -> std::optional<platform::TcpDelivery> {
      platform::TcpDelivery d;
      d.BytesAcked = acked;
      d.BytesUnacked = unacked;
      return d;
    };
  }
};

// FFmpeg goes on writing into a dead connection: only the acknowledgements
// show it. While they grow the stream is live and kb/s is what they say.
TEST_F(LiveTest, ADeadNetworkIsNoticedByItsAcknowledgements) {
  FakeDelivery net;
  Setup setup;
  setup.recovery = GatedRecovery(3);
  setup.delivery = net.Fn();
  Make(setup);
  view.seen = false;
  ASSERT_TRUE(StartStreaming(Input("key-n", session::ModeDesktop)));
  for (int i = 0; i < 12 && !HasFailure(); ++i) {
    net.acked += 125000;  // 1000 kb/s
    HoldAdvancing(1);
  }
  EXPECT_NE(view.StatusText().find(" · 1000 kb/s · "), std::string::npos) << view.StatusText();
  EXPECT_TRUE(view.notifications.empty());

  net.unacked = 4096;  // the network dies: nothing acknowledged, output piles up
  HoldAdvancing(static_cast<int>(setup.stallTimeout / session::HealthInterval));
  EXPECT_EQ(view.StatusText().rfind(kStreaming, 0), 0u) << view.Transcript();
  HoldAdvancing(1);
  EXPECT_EQ(view.StatusText(), kReconnecting) << view.Transcript();
  EXPECT_EQ(view.notifications, std::vector<std::string>{session::MsgStreamDropped});
  EXPECT_TRUE(rm->Recovering());
}

// A link slower than the stream: the acknowledgements go on, but the data
// waiting in the socket grows. The row leaves plain green and names the
// delay, the tooltip says the same, one notification while hidden; back to
// normal once the link keeps up again.
TEST_F(LiveTest, AStreamFallingBehindIsShownUntilTheLinkKeepsUp) {
  FakeDelivery net;
  Setup setup;
  setup.recovery = GatedRecovery(3);
  setup.delivery = net.Fn();
  Make(setup);
  view.seen = false;
  ASSERT_TRUE(StartStreaming(Input("key-b", session::ModeDesktop)));
  for (int i = 0; i < 12 && !HasFailure(); ++i) {
    net.acked += 42000;
    net.unacked += 83000;
    HoldAdvancing(1);
  }
  EXPECT_TRUE(StartsWith(view.StatusText(), session::MsgBehind + std::string(" · 遅延 約")))
      << view.Transcript();
  EXPECT_EQ(view.Dot(), session::ColorBehind);
  EXPECT_EQ(view.tooltips.back(), std::string(session::AppName) + "\n" + view.StatusText());
  ASSERT_EQ(view.notifications.size(), 1u) << view.Transcript();
  EXPECT_TRUE(StartsWith(view.notifications[0], session::MsgBehind));
  EXPECT_TRUE(s->Live());
  EXPECT_FALSE(rm->Recovering());

  net.unacked = 0;  // the link keeps up again: the backlog is gone
  for (int i = 0; i < 6 && !HasFailure(); ++i) {
    net.acked += 125000;
    HoldAdvancing(1);
  }
  EXPECT_TRUE(StartsWith(view.StatusText(), kStreaming + " · ")) << view.Transcript();
  EXPECT_EQ(view.Dot(), session::ColorStreaming);
  EXPECT_EQ(view.notifications.size(), 1u);
}

// Viewers half a minute behind: the stream starts afresh, as after a drop.
TEST_F(LiveTest, AStreamFarBehindStartsAfresh) {
  FakeDelivery net;
  Setup setup;
  setup.recovery = GatedRecovery(3);
  setup.delivery = net.Fn();
  Make(setup);
  ASSERT_TRUE(StartStreaming(Input("key-c", session::ModeDesktop)));
  for (int i = 0; i < 20 && !HasFailure() && view.StatusText() != kReconnecting; ++i) {
    net.acked += 42000;
    net.unacked += 83000;
    HoldAdvancing(1);
  }
  EXPECT_EQ(view.StatusText(), kReconnecting) << view.Transcript();
  EXPECT_TRUE(rm->Recovering());
  EXPECT_TRUE(s->Live());
}

// One incident, one notification: a second drop within a minute of the
// recovery is not news; one after the stream held for a minute is.
TEST_F(LiveTest, ASecondDropIsNotifiedOnlyAfterAMinuteOfStreaming) {
  Setup setup;
  setup.recovery = GatedRecovery(5);
  Make(setup);
  view.seen = false;
  ASSERT_TRUE(StartStreaming(Input("key-i", session::ModeDesktop)));
  struct Step {
    int holdSeconds;  // streaming after the recovery, before the next drop
    std::size_t notifications;
  };
  const std::vector<Step> steps{{0, 1}, {50, 1}, {61, 2}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.holdSeconds);
    HoldAdvancing(st.holdSeconds);
    const auto pid = fakePid();
    ASSERT_TRUE(pid);
    std::filesystem::remove(pidFile);
    fake::KillOnly(*pid);
    ASSERT_TRUE(RunUntilStatus(kReconnecting));
    EXPECT_EQ(view.notifications.size(), st.notifications) << view.Transcript();
    ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
    ticker.Release();
    ASSERT_TRUE(RunUntilStatus(kStreaming));
  }
}

// Without periodic restart nothing brings a stalled stream back: it is
// reported lost and its FFmpeg ended, so the next press launches anew.
TEST_F(LiveTest, AStallWithoutPeriodicRestartEndsTheStream) {
  Make();
  rm->SetInterval(0s);
  fake::ScopedEnv progress("FAKE_FFMPEG_PROGRESS", "1:10");
  s->StartPressed(Input("key-z", session::ModeDesktop));
  ASSERT_TRUE(RunUntilPublished([&] { return s->Live() && view.StatusText() == kStreaming; }));
  const auto pid = fakePid();
  ASSERT_TRUE(pid);
  loop.Advance(session::HealthInterval + std::chrono::duration_cast<std::chrono::milliseconds>(10s));
  EXPECT_EQ(view.StatusText(), session::MsgStreamLost) << view.Transcript();
  EXPECT_FALSE(s->Live());
  EXPECT_TRUE(fake::ProcessGone(*pid, kGenerous));
  loop.Advance(session::FailureDuration);

  std::filesystem::remove(pidFile);
  s->StartPressed(Input("key-z2", session::ModeDesktop));
  ASSERT_TRUE(RunUntilPublished([&] { return s->Live() && view.StatusText() == kStreaming; }));
  const auto all = launchesAtLeast(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].back(), wrenfield::RTMPURL("key-z2"));
}

// --- restarts and recoveries that never publish --------------------------------------

// An ingest that takes the connection and never answers: each attempt is a
// failed one, recovery goes on, and the give-up says why.
TEST_F(LiveTest, AnAttemptThatNeverPublishesIsAFailedAttempt) {
  Setup setup;
  setup.recovery = GatedRecovery(2);
  setup.keepTrying = false;  // the quick recovery's own give-up
  Make(setup);
  ASSERT_TRUE(StartStreaming(Input("key-a", session::ModeDesktop)));
  fake::SetEnv("FAKE_FFMPEG_PROGRESS", std::nullopt);
  std::size_t launched = 1;
  const auto attempt = [&] {
    ++launched;
    ASSERT_EQ(launchesAtLeast(launched).size(), launched);
    ASSERT_TRUE(loop.RunUntil([&] { return view.StatusText() == kConnecting && sm->Running(); }));
    // Past the manager's check (real time), its report of streaming in.
    std::this_thread::sleep_for(500ms);
    loop.RunPending();
    loop.Advance(session::PublishTimeout - 100ms);
    EXPECT_EQ(view.StatusText(), kConnecting);
    loop.Advance(100ms);
  };
  ticker.Release();  // the periodic tick
  attempt();
  EXPECT_EQ(view.StatusText(), kReconnecting) << view.Transcript();
  for (int i = 0; i < 2 && !HasFailure(); ++i) {
    ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
    ticker.Release();
    attempt();
  }
  const std::string msg = std::string(session::MsgRecoveryGaveUpPrefix) + session::CauseNoAnswer;
  ASSERT_TRUE(RunUntilStatus(msg));
  EXPECT_EQ(msg.find("  "), std::string::npos);
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(rm->Running());
  EXPECT_EQ(launches().size(), 4u);
}

// --- epochs --------------------------------------------------------------------------

// Stopped and started again before the first start's (cancelled) result
// came: that result belongs to the stopped stream, not to the new one.
TEST_F(LiveTest, AStaleCancelledStartDoesNotEndTheNewOne) {
  Setup setup;
  setup.timing = {1s, 1s, 1s, 1s};
  Make(setup);
  s->StartPressed(Input("key-1", session::ModeDesktop));
  ASSERT_TRUE(loop.RunUntil([&] { return launches().size() == 1; }));
  s->StopPressed();
  s->StartPressed(Input("key-2", session::ModeDesktop));
  // The new launch waits in real time for the cancelled one to wind down;
  // virtual time may only run once it is there.
  ASSERT_TRUE(loop.RunUntil([&] { return launches().size() == 2; }));
  ASSERT_TRUE(RunUntilPublished([&] { return s->Live() && view.StatusText() == kStreaming; }));
  for (const auto& st : view.statuses)
    EXPECT_FALSE(StartsWith(st.text, session::MsgStartFailedPrefix)) << st.text;
  EXPECT_TRUE(s->Locked());
  EXPECT_TRUE(rm->Running());
}

// A give-up of a stopped stream's recovery reaches the UI thread only once
// a newer stream is live: it must leave that stream alone.
TEST_F(LiveTest, AGiveUpFromAnOlderStreamLeavesTheNewOneLive) {
  Setup setup;
  setup.timing = ExitTiming();
  setup.recovery = GatedRecovery(1);
  Make(setup);
  ASSERT_TRUE(StartStreaming(Input("key-o", session::ModeDesktop)));
  const std::thread::id listener = loop.AllPosters().at(0);
  SetFake("exit");
  ticker.Release();  // the tick fails
  ASSERT_TRUE(ticker.AwaitBlockedAt(kRecoveryGate));
  ASSERT_TRUE(RunUntilStatus(kReconnecting));
  loop.RunPending();

  const auto othersQueued = [&] {
    const auto posters = loop.QueuedPosters();
    return static_cast<std::size_t>(
        std::count_if(posters.begin(), posters.end(), [&](auto id) { return id != listener; }));
  };
  ticker.Release();  // the only attempt fails: its reconnecting, its drop, then the give-up
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (othersQueued() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(othersQueued(), 3u);
  std::this_thread::sleep_for(100ms);  // the listener's reports of the attempt
  const auto before = loop.QueuedPosters();
  std::size_t giveUp = 0;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i] != listener) giveUp = i;

  s->StopPressed();
  SetFake("run");
  s->StartPressed(Input("key-new", session::ModeDesktop));
  ASSERT_TRUE(loop.AwaitQueued(before.size() + 3));  // the new start's connecting, streaming and result
  const auto queued = loop.QueuedPosters().size();
  std::vector<std::size_t> first;
  for (std::size_t i = 0; i < queued; ++i)
    if (i != giveUp) first.push_back(i);
  loop.RunQueuedInOrder(first);  // the give-up last, once the new stream is live
  loop.RunPending();
  ASSERT_TRUE(RunUntilPublished([&] { return s->Live() && view.StatusText() == kStreaming; }));
  loop.RunPending();
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(rm->Running());
  EXPECT_EQ(view.StatusText(), kStreaming) << view.Transcript();
  for (const auto& st : view.statuses)
    EXPECT_FALSE(StartsWith(st.text, session::MsgRecoveryGaveUpPrefix)) << st.text;
}

}  // namespace
}  // namespace sessiontest
