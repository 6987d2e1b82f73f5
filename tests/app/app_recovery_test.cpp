// A stream whose FFmpeg dies on its own: the status leaves "配信中" at once,
// the periodic restart brings it back with back-off or gives up, a stop wins,
// and the user hears of it through the tray while the window is hidden.
#include <algorithm>

#include "app_fixture.h"

namespace apptest {
namespace {

class RecoveryTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The fake itself is what dies here; a helper it started would outlive it.
    mine_.push_back(std::make_unique<fake::ScopedEnv>("FAKE_FFMPEG_GRANDCHILD", std::nullopt));
    mine_.push_back(std::make_unique<fake::ScopedEnv>("FAKE_FFMPEG_SELF_PIDFILE", selfPid().string()));
  }
  void TearDown() override {
    if (st) {
      st->reconnectMgr->Stop();
      st->streamMgr->StopAndWait(3s);
      st.reset();
    }
    mine_.clear();  // before the fixture's own, so each restores what it found
    AppFixture::TearDown();
  }

  std::filesystem::path selfPid() const { return dir_ / "self.pid"; }
  std::size_t launchCount() { return fake::ReadRecord(record()).size(); }

  // Starts the stored key's stream and waits until it is live and the
  // periodic restart is armed; returns the FFmpeg's process id.
  std::int64_t startLive() {
    std::filesystem::remove(selfPid());
    st->startBtn->click();
    EXPECT_TRUE(WaitFor([&] { return status() == "配信中"; }));
    EXPECT_TRUE(WaitFor([&] { return st->reconnectMgr->Running(); }, 2s));
    auto pid = fake::ReadPidFile(selfPid(), 5s);
    EXPECT_TRUE(pid);
    return pid.value_or(-1);
  }

  // Kills the live FFmpeg from outside, as a crash or a lost network would.
  void killFFmpeg(std::int64_t pid) {
    std::filesystem::remove(selfPid());
    fake::KillOnly(pid);
  }

  void recordNotifications() {
    st->notified = [this](const QString& text) { notes.push_back(S(text)); };
  }

  static reconnect::RecoveryPolicy ShortPolicy(int attempts) {
    reconnect::RecoveryPolicy p;
    p.FirstDelay = 100ms;
    p.Growth = 1.5;
    p.MaxDelay = 300ms;
    p.MaxAttempts = attempts;
    return p;
  }

  static std::vector<std::string> Texts(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.text);
    return out;
  }

  std::vector<std::string> notes;
  std::vector<std::unique_ptr<fake::ScopedEnv>> mine_;
};

// Default back-off: the first attempt comes 2 s after the death, then the
// restart's 1 s pause, then a launch that is live one second later.
TEST_F(RecoveryTest, KilledFFmpegStreamsAgainWithinTheFirstBackOff) {
  makeApp({.storedKey = "kill-key", .restartInterval = 600s});
  const std::int64_t first = startLive();
  ASSERT_GT(first, 0);
  recordNotifications();

  const auto killedAt = std::chrono::steady_clock::now();
  killFFmpeg(first);
  auto seen = watchStatus([&] { return launchCount() >= 2 && status() == "配信中"; }, 15s);
  const auto took = std::chrono::steady_clock::now() - killedAt;

  EXPECT_EQ(Texts(seen), (std::vector<std::string>{"配信中", "再接続中", "接続中", "配信中"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].color, Q(session::ColorReconnecting));
  EXPECT_EQ(seen[3].color, Q(session::ColorStreaming));
  EXPECT_GE(took, 2500ms);  // the back-off was waited, not skipped
  EXPECT_LT(took, 12s);     // and nothing waited for the nine-minute tick

  auto second = fake::ReadPidFile(selfPid(), 5s);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  EXPECT_FALSE(fake::ProcessGone(*second, 0ms));
  EXPECT_EQ(enabledStates(), lockedStates());
  EXPECT_EQ(notes, (std::vector<std::string>{session::MsgStreamDropped}));

  // One death, one recovery: the live stream is left alone afterwards.
  Pump(4000ms);
  EXPECT_EQ(launchCount(), 2u);
  EXPECT_EQ(status(), "配信中");
  EXPECT_FALSE(st->reconnectMgr->Recovering());
  EXPECT_TRUE(st->reconnectMgr->Running());
}

TEST_F(RecoveryTest, FFmpegThatKeepsDyingEndsIdleAfterTheBoundedAttempts) {
  makeApp({.storedKey = "dying-key", .restartInterval = 600s});
  st->reconnectMgr->SetRecoveryPolicy(ShortPolicy(3));
  const std::int64_t first = startLive();
  ASSERT_GT(first, 0);
  recordNotifications();

  setFakeMode("exit");  // every launch from now on exits at once
  const std::string gaveUp = std::string(session::MsgRecoveryGaveUpPrefix) + "ffmpegが起動直後に終了しました";
  std::vector<std::vector<bool>> controls;
  std::vector<std::string> texts{status()};
  st->statusShown = [&](const QString& text, const QColor&) {
    if (texts.back() != S(text)) {
      texts.push_back(S(text));
      controls.push_back(enabledStates());
    }
  };
  killFFmpeg(first);
  ASSERT_TRUE(WaitFor([&] { return status() == gaveUp; }, 40s)) << status();
  st->statusShown = nullptr;

  // The attempts never looked idle or stopped before the last one failed.
  const auto lastConnecting = std::find(texts.rbegin(), texts.rend(), "接続中");
  ASSERT_NE(lastConnecting, texts.rend());
  const std::size_t end = texts.size() - 1 - (lastConnecting - texts.rbegin());
  for (std::size_t i = 1; i <= end; ++i) {
    EXPECT_TRUE(texts[i] == "再接続中" || texts[i] == "接続中") << i << ": " << texts[i];
    EXPECT_EQ(controls[i - 1], lockedStates()) << i;
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "接続中"), 3);  // one per attempt
  EXPECT_EQ(enabledStates(), idleStates());
  EXPECT_EQ(dot(), Q(session::ColorStopped));
  EXPECT_FALSE(st->reconnectMgr->Running());
  EXPECT_FALSE(st->streamMgr->Running());
  EXPECT_EQ(notes, (std::vector<std::string>{session::MsgStreamDropped, gaveUp}));

  // Nothing comes back, and the message gives way to the stopped state.
  const auto n = launchCount();
  EXPECT_TRUE(WaitFor([&] { return status() == "停止中"; }, 8s));
  EXPECT_EQ(launchCount(), n);
}

TEST_F(RecoveryTest, StopDuringTheBackOffEndsEverything) {
  makeApp({.storedKey = "wait-key", .restartInterval = 600s});
  const std::int64_t first = startLive();
  ASSERT_GT(first, 0);

  killFFmpeg(first);
  ASSERT_TRUE(WaitFor([&] { return status() == "再接続中"; }, 5s));
  ASSERT_TRUE(st->reconnectMgr->Recovering());
  st->stopBtn->click();  // inside the 2 s back-off
  EXPECT_EQ(enabledStates(), idleStates());
  EXPECT_FALSE(st->reconnectMgr->Running());
  EXPECT_EQ(status(), "停止中");
  EXPECT_EQ(dot(), Q(session::ColorStopped));

  Pump(4500ms);  // past the back-off and the restart's pause
  EXPECT_EQ(launchCount(), 1u);
  EXPECT_FALSE(st->streamMgr->Running());
  EXPECT_EQ(status(), "停止中");
  EXPECT_EQ(enabledStates(), idleStates());
}

// With the periodic restart disabled nothing can bring the stream back: it
// ends at once instead of showing a dead stream as live.
TEST_F(RecoveryTest, DeathWithoutARestartEndsIdle) {
  makeApp({.storedKey = "lone-key", .restartInterval = 0ms});
  st->startBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "配信中"; }));
  auto pid = fake::ReadPidFile(selfPid(), 5s);
  ASSERT_TRUE(pid);
  recordNotifications();
  killFFmpeg(*pid);
  ASSERT_TRUE(WaitFor([&] { return status() == session::MsgStreamLost; }, 5s));
  EXPECT_EQ(enabledStates(), idleStates());
  EXPECT_EQ(dot(), Q(session::ColorStopped));
  EXPECT_EQ(notes, (std::vector<std::string>{session::MsgStreamLost}));
  Pump(1500ms);
  EXPECT_EQ(launchCount(), 1u);
}

TEST_F(RecoveryTest, FailedStartWhileHiddenIsNotifiedWithTheStatusText) {
  makeApp({.storedKey = "fail-key", .restartInterval = 600s, .fakeMode = "exit"});
  recordNotifications();
  st->startBtn->click();
  ASSERT_FALSE(st->win->isVisible());
  ASSERT_TRUE(WaitFor([&] { return status().rfind(session::MsgStartFailedPrefix, 0) == 0; }, 10s));
  Pump(300ms);
  EXPECT_EQ(notes, (std::vector<std::string>{status()}));
}

TEST_F(RecoveryTest, NoNotificationWhenTheStatusLineCanBeSeen) {
  {
    SCOPED_TRACE("window shown again");
    makeApp({.storedKey = "shown-key", .restartInterval = 600s});
    const std::int64_t pid = startLive();
    ASSERT_GT(pid, 0);
    st->showWindow();
    ASSERT_TRUE(WaitFor([&] { return st->win->isVisible(); }, 2s));
    recordNotifications();
    killFFmpeg(pid);
    ASSERT_TRUE(WaitFor([&] { return status() == "再接続中"; }, 5s));
    Pump(200ms);
    EXPECT_TRUE(notes.empty());
    st->stopBtn->click();
    st.reset();
  }
  {
    SCOPED_TRACE("no tray: the window is minimised instead");
    makeApp({.storedKey = "notray-key", .tray = false, .restartInterval = 600s, .fakeMode = "exit"});
    recordNotifications();
    st->startBtn->click();
    EXPECT_TRUE(st->win->isMinimized());
    ASSERT_TRUE(WaitFor([&] { return status().rfind(session::MsgStartFailedPrefix, 0) == 0; }, 10s));
    Pump(200ms);
    EXPECT_TRUE(notes.empty());
  }
}

}  // namespace
}  // namespace apptest
