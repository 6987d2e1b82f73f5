// Start and stop presses, the status line, temporary messages and the
// periodic restart, against the fake FFmpeg.
#include <QTest>
#include <QTimer>
#include <stdexcept>

#include <algorithm>
#include "lifetime.h"

#include "app_fixture.h"
#include "wrenfield/wrenfield.h"

namespace apptest {
namespace {

// These tests drive the real window through its buttons and check what it shows against what the
// fake FFmpeg was launched with. A test usually builds the app with makeApp, chooses a mode, waits
// for the target refresh to finish, picks an entry and presses start. It then reads the status
// line, the enabled controls and the recorded argument lists. Since the status is driven by
// events, waits go through WaitFor, Pump or watchStatus, while checks placed directly after a
// click cover what the press must do before it returns. Tests that build several apps reset st
// before making the next one.
class StreamTest : public AppFixture {
 protected:
  // A source with two monitors, two windows and one camera, all immediate.
  static app::TargetSource Source() {
    app::TargetSource s;
    // The second monitor is the one tests pick as "モニター2 (1280x720)"; its size then has to turn up
    // in the FFmpeg arguments.
    s.monitors = [] {
      return std::vector<winlist::MonitorInfo>{Monitor(1, true, 0, 0, 1920, 1080),
                                               Monitor(2, false, -1280, 100, 1280, 720)};
    };
    s.windows = [] { return std::vector<winlist::WindowInfo>{{"Editor - notes.txt", 7}, {"ブラウザ", 8}}; };
    s.cameras = [] { return std::vector<std::string>{"Integrated Camera"}; };
    return s;
  }

  // Picking a target is only meaningful once the refresh started by the mode change has filled the
  // list. A failed ASSERT here returns from this helper alone, so the calling test carries on
  // after recording the failure.
  void chooseModeAndWait(const char* mode) {
    chooseMode(mode);
    ASSERT_TRUE(WaitFor([&] { return refreshIdle(); }));
  }

  std::vector<std::vector<std::string>> launches() { return streamLaunches(); }

  // Matches a whole argument, so "10" is not found in "1000k"; HasPart is the looser check, for
  // values embedded in a longer argument.
  static bool Has(const std::vector<std::string>& args, const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
  }
  static bool HasPart(const std::vector<std::string>& args, const std::string& part) {
    return std::any_of(args.begin(), args.end(),
                       [&](const auto& a) { return a.find(part) != std::string::npos; });
  }
};

TEST_F(StreamTest, RefusedPressesInOrder) {
  struct Case {
    std::string name;
    std::string key;
    const char* mode;                 // nullptr: clear the selection
    std::optional<std::string> pick;  // entry to select after the refresh
    std::string message;
  };
  // The first case lacks both a key and a window, and expects the key message, which fixes the
  // order of the checks: key first, then target.
  const std::vector<Case> cases{
      {"empty key, window mode", "", session::ModeWindow, std::nullopt, session::MsgNoKey},
      {"window, nothing", "k", session::ModeWindow, std::nullopt, session::MsgNoWindow},
      {"monitor, nothing", "k", session::ModeMonitor, std::nullopt, session::MsgNoMonitor},
      {"camera, nothing", "k", session::ModeCamera, std::nullopt, session::MsgNoCamera},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeApp({.targets = Source()});
    st->keyEntry->setText(QString::fromStdString(c.key));
    chooseModeAndWait(c.mode);
    if (c.pick) pickTarget(*c.pick);
    // Taken before the press and compared afterwards, because a refusal must leave every control
    // as it was and not lock the window.
    const auto before = enabledStates();
    st->startBtn->click();
    EXPECT_EQ(status(), c.message);
    EXPECT_EQ(enabledStates(), before);
    EXPECT_TRUE(st->win->isVisible());
    EXPECT_FALSE(std::filesystem::exists(configFile()));
    // An accepted press replaces the clipboard with the view URL, so the untouched sentinel shows
    // that the refusal came before that step.
    EXPECT_EQ(clip(), "clipboard-sentinel");
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(dot(), Q(session::ColorStopped));
    st.reset();
  }
}

TEST_F(StreamTest, FixedEntriesCountAsNothingChosen) {
  struct Case {
    const char* mode;
    std::vector<winlist::MonitorInfo> monitors;
    std::string pick;
    std::string message;
  };
  makeApp({.targets = Source()});
  st->keyEntry->setText("k");
  // The construction entry itself, before any refresh has finished.
  st->modeGroup->blockSignals(true);
  // With signals blocked the mode changes without its handlers running, so no refresh replaces the
  // entry that the list was built with.
  st->modeGroup->setSelected(session::ModeWindow);
  st->modeGroup->blockSignals(false);
  pickTarget("（更新ボタンで一覧を取得）");
  st->startBtn->click();
  EXPECT_EQ(status(), session::MsgNoWindow);

  // Each mode's own no-target entry.
  app::TargetSource none;
  none.monitors = [] { return std::vector<winlist::MonitorInfo>{}; };
  none.windows = [] { return std::vector<winlist::WindowInfo>{}; };
  none.cameras = [] { return std::vector<std::string>{}; };
  st.reset();
  makeApp({.targets = none});
  st->keyEntry->setText("k");
  // One app serves all three modes. Each fixed entry is really selected in the list, so this
  // differs from pressing start with no selection, yet the same message is expected.
  for (auto [mode, entry, msg] :
       {std::tuple{session::ModeWindow, session::EntryNoWindow, session::MsgNoWindow},
        std::tuple{session::ModeMonitor, session::EntryNoMonitor, session::MsgNoMonitor},
        std::tuple{session::ModeCamera, session::EntryNoCamera, session::MsgNoCamera}}) {
    SCOPED_TRACE(mode);
    chooseModeAndWait(mode);
    pickTarget(entry);
    st->startBtn->click();
    EXPECT_EQ(status(), msg);
  }
  EXPECT_TRUE(launches().empty());
}

TEST_F(StreamTest, RefusalShowsForFourSecondsThenTheState) {
  makeApp();
  st->startBtn->click();
  EXPECT_EQ(status(), session::MsgNoKey);
  // Brackets the four seconds without exact timing: the message must still stand after 3 s and be
  // gone within the next 2 s.
  Pump(3000ms);
  EXPECT_EQ(status(), session::MsgNoKey);
  EXPECT_TRUE(WaitFor([&] { return status() == "停止中"; }, 2s));
}

TEST_F(StreamTest, AcceptedPressPerMode) {
  struct Case {
    const char* mode;
    std::optional<std::string> pick;
    bool nvenc;
    std::vector<std::string> expectedParts;  // each must appear inside some argument
  };
  const std::vector<Case> cases{
      {session::ModeDesktop, std::nullopt, false, {"libx264"}},
      {session::ModeMonitor, "モニター2 (1280x720)", true, {"h264_nvenc", "1280x720"}},
      {session::ModeWindow, "ブラウザ", false, {"libx264"}},
      {session::ModeCamera, "Integrated Camera", false, {"libx264", "Integrated Camera"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears what the previous case left, so that the single launch and the stored key checked
    // below can only come from this one.
    std::filesystem::remove(record());
    std::filesystem::remove_all(dir_ / "config");
    makeApp({.targets = Source()});
    // The bool prints as 0 or 1, giving "key-1-x" for the monitor case and "key-0-x" for the
    // others.
    const std::string key = std::string("key-") + std::to_string(c.nvenc) + "-x";
    st->keyEntry->setText(QString::fromStdString(key));
    if (std::string(c.mode) != session::ModeDesktop) chooseModeAndWait(c.mode);
    if (c.pick) pickTarget(*c.pick);
    st->encoderCheck->setChecked(c.nvenc);
    // Window mode needs a real window with the picked title, as the X11 grab looks up its id. It
    // is declared at loop level so that it outlives the stream and its winId can still be compared
    // below.
    std::unique_ptr<QWidget> captured;
    if (std::string(c.mode) == session::ModeWindow) captured = TitledWindow(*c.pick);
    Pump(200ms);

    st->startBtn->click();
    // No events are pumped between the click and these checks, so locking, hiding, copying the URL
    // and saving the key must all happen within the press itself.
    EXPECT_EQ(enabledStates(), lockedStates());
    EXPECT_FALSE(st->win->isVisible());
    EXPECT_EQ(clip(), wrenfield::ViewURL(key));
    EXPECT_EQ(config::Load().StreamKey, key);
    EXPECT_EQ(st->session().Settings().StreamKey, key);

    auto seen = watchStatus([&] { return status() == "配信中"; }, 10s);
    // Needed before indexing: with one entry, size() - 2 would wrap around to a huge unsigned
    // value. Only the last two states are fixed; earlier ones may vary.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].text, "接続中");
    EXPECT_EQ(seen[seen.size() - 2].color, Q(session::ColorConnecting));
    EXPECT_EQ(seen.back().text, "配信中");
    EXPECT_EQ(seen.back().color, Q(session::ColorStreaming));
    EXPECT_EQ(enabledStates(), lockedStates());

    const auto l = launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].back(), wrenfield::RTMPURL(key));
    EXPECT_TRUE(Has(l[0], "1000k"));
    // The capture inputs spell the frame rate differently, as an argument of its own or inside a
    // longer option string, so any of the three forms counts.
    EXPECT_TRUE(Has(l[0], "10") || HasPart(l[0], "fps=10") || HasPart(l[0], "framerate=10"));
    for (const auto& part : c.expectedParts) EXPECT_TRUE(HasPart(l[0], part)) << part;
    if (std::string(c.mode) == session::ModeWindow) {
      // Windows grabs by title; X11 by the id of the window with that title.
      const auto id = std::find(l[0].begin(), l[0].end(), "-window_id");
      // The second condition keeps id + 1 from being dereferenced when the option is the last
      // argument.
      if (id != l[0].end() && id + 1 != l[0].end()) {
        EXPECT_EQ(*(id + 1), std::to_string(captured->winId()));
      } else {
        EXPECT_TRUE(Has(l[0], "title=ブラウザ"));
      }
    }
    st.reset();
  }
}

TEST_F(StreamTest, FailingFFmpegShowsTheFailureForSixSeconds) {
  makeApp({.storedKey = "fail-key", .restartInterval = 300ms, .fakeMode = "exit"});
  st->startBtn->click();
  // rfind with position 0 can only match at the start, so this is a prefix test. The text after
  // the prefix varies, which is why the next check only asks that there is some.
  ASSERT_TRUE(WaitFor([&] { return status().rfind(session::MsgStartFailedPrefix, 0) == 0; }, 10s));
  const std::string msg = status();
  EXPECT_GT(msg.size(), std::string(session::MsgStartFailedPrefix).size());
  EXPECT_EQ(enabledStates(), idleStates());
  EXPECT_FALSE(st->win->isVisible());  // not shown again
  EXPECT_EQ(dot(), Q(session::ColorStopped));
  // Neither the stopped report nor anything else cuts it short.
  Pump(4500ms);
  EXPECT_EQ(status(), msg);
  EXPECT_TRUE(WaitFor([&] { return status() == "停止中"; }, 3s));
  EXPECT_FALSE(st->reconnectMgr->Running());
  const auto n = launches().size();
  Pump(1000ms);  // the restart interval passed three times: nothing relaunched
  EXPECT_EQ(launches().size(), n);
}

TEST_F(StreamTest, StopEndsRestartAndStreamAndUnlocksAtOnce) {
  makeApp({.storedKey = "stop-key", .restartInterval = 1500ms});
  st->startBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "配信中"; }));
  // Waited for separately, since the stop must be seen to end a restart timer that was really
  // running.
  ASSERT_TRUE(WaitFor([&] { return st->reconnectMgr->Running(); }, 2s));
  auto grandchild = fake::ReadPidFile(pidFile(), 5s);
  ASSERT_TRUE(grandchild);

  st->stopBtn->click();
  EXPECT_EQ(enabledStates(), idleStates());  // before any report
  EXPECT_FALSE(st->reconnectMgr->Running());
  EXPECT_TRUE(WaitFor([&] { return status() == "停止中"; }, 3s));
  EXPECT_EQ(dot(), Q(session::ColorStopped));
  // The grandchild is a process started by the fake FFmpeg; its end shows that the whole tree was
  // stopped and not just the direct child.
  EXPECT_TRUE(fake::ProcessGone(*grandchild, 3s));
  Pump(2500ms);  // past the restart interval: nothing comes back
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(status(), "停止中");
}

TEST_F(StreamTest, StopDuringStartArmsNoRestart) {
  makeApp({.storedKey = "early-stop", .restartInterval = 500ms});
  st->startBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "接続中"; }, 3s));
  st->stopBtn->click();
  EXPECT_EQ(enabledStates(), idleStates());
  // Eight restart intervals of 500 ms, long enough for a late report of the interrupted start to
  // arm a restart or bring the stream back.
  Pump(4000ms);
  EXPECT_FALSE(st->reconnectMgr->Running());
  EXPECT_EQ(status(), "停止中");
  EXPECT_FALSE(st->streamMgr->Running());
}

// A stream resumed at login, once the user opens the window, reads as they
// chose it; a stop and a start stream the same again.
TEST_F(StreamTest, AResumedStreamShowsItsChoiceInTheWindow) {
  makeApp({.storedKey = "resume-key", .targets = Source()});
  st->resume({autostart::Kind::Monitor, "モニター2 (1280x720)", true});
  ASSERT_TRUE(WaitFor([&] { return status() == "配信中"; }));
  EXPECT_EQ(S(st->modeGroup->selected()), session::ModeMonitor);
  // The target's name can only be selected once the refresh has listed it, so the text is read
  // after the refresh is idle.
  ASSERT_TRUE(WaitFor([&] { return refreshIdle(); }));
  EXPECT_EQ(S(st->targetSelect->currentText()), "モニター2 (1280x720)");
  EXPECT_TRUE(st->encoderCheck->isChecked());
  EXPECT_EQ(enabledStates(), lockedStates());

  st->stopBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "停止中"; }, 3s));
  st->startBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "配信中"; }));
  const auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  // Compares the complete argument lists: the manual start reads its choice from the window, so
  // any part of the resumed choice not shown there would make them differ.
  EXPECT_EQ(l[1], l[0]);
  EXPECT_TRUE(HasPart(l[1], "1280x720"));
  EXPECT_TRUE(Has(l[1], "h264_nvenc"));
}

// A window opened after the login is not in the first list; it is chosen in
// the window once a refresh finds it, unless the user chose a mode since.
class ResumedWindowNotYetOpen : public StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResumedWindowNotYetOpen, IsSelectedOnceListedUnlessTheUserChoseAMode) {
  const bool userChoseAMode = GetParam();
  // Shared with the closure, so the flag stays valid for as long as the app holds the source, and
  // the test can flip it between refreshes.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  app::TargetSource src = Source();
  src.windows = [opened] {
    std::vector<winlist::WindowInfo> w{{"Editor - notes.txt", 7}};
    if (*opened) w.push_back({"配信 \"本番\"", 9});
    return w;
  };
  makeApp({.storedKey = "resume-key", .targets = src});
  st->resume({autostart::Kind::Window, "配信 \"本番\"", false});
  // Idle alone could also be true before the refresh has begun, so a filled list is required too.
  ASSERT_TRUE(WaitFor([&] { return refreshIdle() && !entries().empty(); }));
  EXPECT_EQ(entries(), std::vector<std::string>{"Editor - notes.txt"});
  EXPECT_EQ(st->targetSelect->currentIndex(), -1);
  st->stopBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "停止中"; }, 3s));
  // Ends in the same mode as the resume did, so the two variants differ only in the user having
  // made a choice, which must drop the remembered window.
  if (userChoseAMode) {
    chooseModeAndWait(session::ModeMonitor);
    chooseModeAndWait(session::ModeWindow);
  }

  *opened = true;
  st->refreshBtn->click();
  // The count of two tells the new list from the old one, which had a single entry.
  ASSERT_TRUE(WaitFor([&] { return refreshIdle() && entries().size() == 2; }));
  if (userChoseAMode) {
    EXPECT_EQ(st->targetSelect->currentIndex(), -1);
  } else {
    EXPECT_EQ(S(st->targetSelect->currentText()), "配信 \"本番\"");
  }
}

// Bool() runs the test with false and then true, named Untouched and ModeChosenSince.
INSTANTIATE_TEST_SUITE_P(Users, ResumedWindowNotYetOpen, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "ModeChosenSince" : "Untouched"; });

TEST_F(StreamTest, PeriodicRestartShowsEveryStep) {
  makeApp({.storedKey = "tick-key", .restartInterval = 2500ms});
  st->startBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "配信中"; }));
  // The status is already 配信中 when the watch begins; without the launch count it would end at once
  // and see no restart.
  auto all = watchStatus([&] { return launches().size() >= 2 && status() == "配信中"; }, 15s);
  // The live figures change each second; the steps are the states.
  std::vector<Seen> seen;
  for (auto s : all) {
    // Without a separator find returns npos and substr keeps the whole text, so "接続中" passes
    // unchanged. Neighbouring equal states are then merged, while the final 配信中 stays because
    // other states lie between it and the first.
    s.text = s.text.substr(0, s.text.find(" · "));
    if (seen.empty() || seen.back().text != s.text) seen.push_back(s);
  }
  std::vector<std::string> texts;
  for (const auto& s : seen) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"配信中", "再接続中", "停止中", "接続中", "配信中"}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].color, Q(session::ColorReconnecting));
  EXPECT_EQ(seen[2].color, Q(session::ColorStopped));
  EXPECT_EQ(seen[3].color, Q(session::ColorConnecting));
  EXPECT_EQ(seen[4].color, Q(session::ColorStreaming));
  EXPECT_EQ(enabledStates(), lockedStates());
  const auto l = launches();
  EXPECT_EQ(l[0], l[1]);  // the same settings every time
}

TEST_F(StreamTest, RefreshFinishingWhileStreamingKeepsTheLock) {
  auto gate = std::make_shared<Gate>();
  OpenOnExit opener{gate};
  auto first = std::make_shared<std::atomic<bool>>(true);
  app::TargetSource src;
  src.cameras = [gate, first] {
    // exchange returns the old value: the first call gets true and passes straight through, and
    // later calls get false and wait until the test opens the gate.
    if (!first->exchange(false)) gate->wait();
    return std::vector<std::string>{"Editor", "Player"};
  };
  makeApp({.storedKey = "lock-key", .targets = src});
  chooseMode(session::ModeCamera);
  ASSERT_TRUE(WaitFor([&] { return refreshIdle(); }));
  pickTarget("Editor");
  st->refreshBtn->click();  // this one waits at the gate
  // Chosen while the second refresh is still held, so the stream starts from the old list.
  pickTarget("Player");
  st->startBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "配信中"; }));
  gate->open();
  ASSERT_TRUE(WaitFor([&] { return refreshIdle(); }));
  // The finished refresh clears the selection even though "Player" is still listed; neither that
  // nor the new entries may unlock the controls or disturb the running stream.
  EXPECT_EQ(st->targetSelect->currentIndex(), -1);
  EXPECT_EQ(enabledStates(), lockedStates());
  EXPECT_TRUE(st->streamMgr->Running());
  st->stopBtn->click();
  EXPECT_EQ(enabledStates(), idleStates());
}

// An exception escaping a UI handler while a stream runs: FFmpeg's whole
// tree is stopped before the process aborts.
TEST_F(StreamTest, PanicGuardStopsTheStreamBeforeAborting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new process; both must agree on
  // where the fake's helper writes its process id.
  auto shared = fake::GetEnv("WRENFIELD_TEST_PANIC_PIDFILE");
  if (!shared) {
    shared = (dir_ / "panic-grandchild.pid").string();
    fake::SetEnv("WRENFIELD_TEST_PANIC_PIDFILE", shared);
  }
  // The click is queued so that the exception is thrown from within the event loop, where the
  // guard sees it. Codes 3 and 4 mark a stream that never started and a guard that never fired;
  // both exits are non-zero, but without the expected message the death test still fails.
  EXPECT_DEATH(
      {
        fake::SetEnv("FAKE_FFMPEG_PIDFILE", shared);
        makeApp({.storedKey = "panic-key"});
        app::SetPanicStream(st->streamMgr);
        st->startBtn->click();
        if (!WaitFor([&] { return status() == "配信中"; })) std::_Exit(3);
        QObject::connect(st->copyBtn, &QPushButton::clicked, [] { throw std::runtime_error("boom"); });
        QTimer::singleShot(0, st->copyBtn, [this] { st->copyBtn->click(); });
        Pump(5s);
        std::_Exit(4);  // not reached: the guard aborts
      },
      "unexpected failure: boom");
  fake::SetEnv("WRENFIELD_TEST_PANIC_PIDFILE", std::nullopt);
  // Read in the surviving parent, after the child has died: the helper must be gone although the
  // process that started the stream aborted.
  auto grandchild = fake::ReadPidFile(*shared, 2s);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(fake::ProcessGone(*grandchild, 3s));
}

}  // namespace
}  // namespace apptest
