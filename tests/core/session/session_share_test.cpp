// The screen modes of a Wayland session, shared through the system's portal:
// the share is opened once per stream (its answer may take as long as the
// user looks at the picker), kept through restarts and recoveries, closed at
// a stop; its trouble is a drop or an end, said in words.
#include <gtest/gtest.h>

#include "session/unattended.h"
#include "session_fixture.h"

namespace sessiontest {
namespace {

using session::ScreenShare;

// The system's answers, given by the test. UI thread only.
class FakeShare final : public ScreenShare {
 public:
  void Open(Source source, std::function<void(const Opened&)> done) override {
    ++opens;
    sources.push_back(source);
    open = false;
    pending = std::move(done);
  }
  void Close() override {
    ++closes;
    open = false;
    pending = nullptr;
  }
  bool IsOpen() const override { return open; }

  // The system answers the pending Open.
  void Answer(const Opened& o) {
    ASSERT_TRUE(pending) << "nothing asked the system";
    open = o.ok;
    auto done = std::move(pending);
    pending = nullptr;
    done(o);
  }
  void Trouble(const ScreenShare::Trouble& t) { onTrouble(t); }

  int opens = 0;
  int closes = 0;
  std::vector<Source> sources;
  bool open = false;
  std::function<void(const Opened&)> pending;
};

class ShareTest : public SessionTest {
 protected:
  void MakeShared() {
    Setup setup;
    setup.wayland = true;
    setup.screenShare = share;
    Make(setup);
  }

  // Presses start, lets the system answer yes, and runs until live.
  ::testing::AssertionResult StartShared(const std::string& mode) {
    s->StartPressed(Input("key-share", mode, session::EntrySystemAsks));
    loop.RunPending();
    if (!share->pending) return ::testing::AssertionFailure() << "the system was not asked";
    share->Answer({true, false, {}});
    if (!RunUntilPublished(
            [&] { return s->Live() && view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming); }))
      return ::testing::AssertionFailure() << "the stream did not come up\n" << view.Transcript();
    if (!ticker.AwaitBlockedAt(Ticker::kGate)) return ::testing::AssertionFailure() << "no restart armed";
    return ::testing::AssertionSuccess();
  }

  // The share with a saved key, for a resume at login.
  void MakeResumable(std::function<void(std::function<void(session::ScreenCastProbe)>)> probe = {}) {
    Setup setup;
    setup.wayland = true;
    setup.screenShare = share;
    setup.loadedKey = "saved-key";
    setup.probeScreenCast = std::move(probe);
    Make(setup);
  }

  // The row of a stream that waits for its next attempt because of `why`.
  bool WaitsFor(const std::string& why) const {
    return view.StatusText().rfind(why + session::StatusNextAttempt, 0) == 0;
  }

  std::shared_ptr<FakeShare> share = std::make_shared<FakeShare>();
};

TEST_F(ShareTest, TheSystemAsksOnceForTheStreamWhichRestartsWithoutAskingAndStopCloses) {
  MakeShared();
  // The lists say that the system will ask; nothing is enumerated.
  s->ModeChanged(session::ModeWindow);
  loop.RunPending();
  ASSERT_FALSE(view.targets.empty());
  EXPECT_EQ(view.targets.back(), std::vector<std::string>{session::EntrySystemAsks});
  EXPECT_EQ(view.Controls(), ControlsCall{}) << "the refresh is not left busy";
  EXPECT_EQ(view.StatusText(), "停止中") << "no X11 warning when the portal shares";

  s->StartPressed(Input("key-share", session::ModeWindow, session::EntrySystemAsks));
  loop.RunPending();
  ASSERT_EQ(share->opens, 1);
  EXPECT_EQ(share->sources, std::vector<ScreenShare::Source>{ScreenShare::Source::Window});
  // The user may look at the picker for long: nothing fails meanwhile, and
  // nothing is launched before the answer.
  loop.Advance(session::PublishTimeout * 3);
  EXPECT_TRUE(s->Locked());
  EXPECT_TRUE(launches().empty());
  share->Answer({true, false, {}});
  ASSERT_TRUE(RunUntilPublished([&] {
    return s->Live() && view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming);
  })) << view.Transcript();
  ASSERT_TRUE(ticker.AwaitBlockedAt(Ticker::kGate));
  ASSERT_EQ(launchesAtLeast(1).size(), 1u);

  // The periodic restart: FFmpeg again, the share kept.
  ticker.Release();
  ASSERT_TRUE(RunUntilPublished([&] {
    return launches().size() == 2 && view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming);
  })) << view.Transcript();
  EXPECT_EQ(share->opens, 1);
  EXPECT_EQ(share->closes, 1) << "closed only before it was opened";
  EXPECT_TRUE(share->open);

  s->StopPressed();
  EXPECT_EQ(share->closes, 2);
  EXPECT_FALSE(share->open);
  EXPECT_FALSE(sm->Running());
}

TEST_F(ShareTest, ACancelledPickerIsSaidAndNotTriedAgainARefusalFailsTheStart) {
  MakeShared();
  s->StartPressed(Input("key-share", session::ModeDesktop));
  loop.RunPending();
  share->Answer({false, true, "画面共有がキャンセルされました"});
  EXPECT_EQ(view.StatusText(), session::MsgShareCancelled);
  EXPECT_FALSE(s->Locked());
  loop.Advance(std::chrono::minutes(5));
  EXPECT_EQ(share->opens, 1) << "a cancel was asked again";
  EXPECT_TRUE(launches().empty());

  s->StartPressed(Input("key-share", session::ModeMonitor, session::EntrySystemAsks));
  loop.RunPending();
  EXPECT_EQ(share->sources.back(), ScreenShare::Source::Monitor);
  share->Answer({false, false, "デスクトップポータルが画面を共有しませんでした"});
  EXPECT_EQ(view.StatusText(),
            std::string(session::MsgStartFailedPrefix) + "デスクトップポータルが画面を共有しませんでした");
  EXPECT_FALSE(s->Locked());
  EXPECT_TRUE(launches().empty());
}

TEST_F(ShareTest, AStopWhileThePickerAsksDropsItsLateAnswer) {
  MakeShared();
  s->StartPressed(Input("key-share", session::ModeDesktop));
  loop.RunPending();
  auto late = share->pending;
  s->StopPressed();
  EXPECT_GE(share->closes, 2);
  late({true, false, {}});
  loop.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(view.StatusText(), "停止中");
}

TEST_F(ShareTest, AShareThatEndsUnderALiveStreamEndsItSayingWhyNeverLive) {
  MakeShared();
  ASSERT_TRUE(StartShared(session::ModeDesktop));
  const int closes = share->closes;
  share->Trouble({"画面共有のセッションが終了しました", false});
  const std::string msg = std::string(session::MsgStreamLost) + " (画面共有のセッションが終了しました)";
  EXPECT_EQ(view.StatusText(), msg);
  ASSERT_FALSE(view.tooltips.empty());
  EXPECT_NE(view.tooltips.back().find("画面共有のセッションが終了しました"), std::string::npos);
  EXPECT_FALSE(s->Live());
  EXPECT_FALSE(s->Locked());
  EXPECT_FALSE(sm->Running());
  EXPECT_EQ(share->closes, closes + 1);
  const auto after = view.statuses.size();
  loop.Advance(std::chrono::minutes(2));
  for (std::size_t i = after; i < view.statuses.size(); ++i) {
    EXPECT_NE(view.statuses[i].text.rfind("配信中", 0), 0u) << view.Transcript();
  }
  // Trouble after the stream ended is nobody's.
  share->Trouble({"画面共有のストリームが止まりました", false});
  EXPECT_EQ(share->closes, closes + 1);
}

TEST_F(ShareTest, ANewSizeIsADropThatRestartsFFmpegOnTheSameShare) {
  MakeShared();
  ASSERT_TRUE(StartShared(session::ModeMonitor));
  share->Trouble({session::CauseShareResized, true});
  EXPECT_EQ(view.StatusText(), std::string("⚠ ") + session::CauseShareResized);
  ASSERT_FALSE(view.tooltips.empty());
  EXPECT_NE(view.tooltips.back().find(session::CauseShareResized), std::string::npos);
  EXPECT_TRUE(s->Live());
  // The recovery's first attempt launches FFmpeg anew (with the new size,
  // which the shell's line reads from the share).
  ASSERT_TRUE(RunUntilPublished([&] {
    return launches().size() == 2 && view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming);
  })) << view.Transcript();
  EXPECT_EQ(share->opens, 1);
  EXPECT_TRUE(share->open);
  s->StopPressed();
}

// A size change while the start comes up: that launch has the old size, so
// it is restarted once it is live, rather than showing a stale picture.
TEST_F(ShareTest, ANewSizeWhileTheStartComesUpRestartsItOnceLive) {
  MakeShared();
  s->StartPressed(Input("key-share", session::ModeDesktop));
  loop.RunPending();
  share->Answer({true, false, {}});
  share->Trouble({session::CauseShareResized, true});
  EXPECT_FALSE(s->Live());
  ASSERT_TRUE(RunUntilPublished([&] {
    return launches().size() == 2 && view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming);
  })) << view.Transcript();
  bool said = false;
  for (const auto& st : view.statuses)
    said = said || st.text == std::string("⚠ ") + session::CauseShareResized;
  EXPECT_TRUE(said) << view.Transcript();
  EXPECT_EQ(share->opens, 1);
  s->StopPressed();
}

// Where the probe found that the portal cannot share, the screen modes stay
// on X11 capture (what runs through XWayland), and the note says why.
TEST_F(ShareTest, WhereThePortalCannotShareTheModesStayOnX11WithTheNote) {
  std::function<void(session::ScreenCastProbe)> answer;
  Setup setup;
  setup.wayland = true;
  setup.screenShare = share;
  setup.probeScreenCast = [&](std::function<void(session::ScreenCastProbe)> done) {
    answer = std::move(done);
  };
  targets.SetMonitors(TwoMonitors());
  Make(setup);
  s->ModeChanged(session::ModeMonitor);
  loop.RunPending();
  ASSERT_FALSE(view.targets.empty());
  EXPECT_EQ(view.targets.back(), std::vector<std::string>{session::EntrySystemAsks})
      << "the portal is assumed";
  answer({session::ScreenCast::NoPortal, 0});
  ASSERT_TRUE(targets.AwaitLiveTasks(0));
  ASSERT_TRUE(loop.RunUntil([&] {
    return view.targets.back() != std::vector<std::string>{session::EntrySystemAsks};
  })) << "the list was not made again for X11 capture\n"
      << view.Transcript();
  EXPECT_NE(view.StatusText().find("デスクトップポータル (xdg-desktop-portal) がない"), std::string::npos);
  ASSERT_TRUE(StartStreaming(Input("key-x11", session::ModeDesktop)));
  EXPECT_EQ(share->opens, 0);
  s->StopPressed();
}

// A portal that answered the probe late is not taken for absent: a resume
// at login asks it again at each attempt, never capturing XWayland's black
// picture instead, and the row says that the system has not answered.
TEST_F(ShareTest, ALatePortalIsAskedAgainAtEachAttemptAndNeverLeftForX11) {
  std::function<void(session::ScreenCastProbe)> answer;
  MakeResumable([&](std::function<void(session::ScreenCastProbe)> done) { answer = std::move(done); });
  answer({session::ScreenCast::NoAnswer, 0});
  loop.RunPending();
  view.seen = false;
  s->ResumeStart({autostart::Kind::Desktop, "", false});
  loop.RunPending();
  ASSERT_EQ(share->opens, 1) << view.Transcript();
  share->Answer({false, false, "timed out", true});
  EXPECT_TRUE(WaitsFor(session::CauseShareNoAnswer)) << view.Transcript();
  loop.Advance(std::chrono::seconds(2));
  ASSERT_EQ(share->opens, 2) << view.Transcript();
  EXPECT_TRUE(launches().empty()) << "nothing captured without the share";
  share->Answer({true, false, {}});
  ASSERT_TRUE(RunUntilPublished([&] { return view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming); }))
      << view.Transcript();
  s->StopPressed();

  // The user's own start asks it too, and says why it failed.
  s->StartPressed(Input("key-share", session::ModeDesktop));
  loop.RunPending();
  ASSERT_EQ(share->opens, 3);
  share->Answer({false, false, "timed out", true});
  EXPECT_NE(view.StatusText().find(session::CauseShareNoAnswer), std::string::npos) << view.Transcript();
  EXPECT_FALSE(s->Locked());
}

// An unattended attempt whose system dialog nobody answers: the row and a
// notification say that the dialog waits; after the bound the attempt fails
// (the dialog goes with the share) and the next one asks again.
TEST_F(ShareTest, AnUnattendedAttemptWaitingOnTheSystemsDialogSaysSoAndIsBounded) {
  MakeResumable();
  view.seen = false;
  s->ResumeStart({autostart::Kind::Desktop, "", false});
  loop.RunPending();
  ASSERT_EQ(share->opens, 1);
  share->onAsking();
  EXPECT_EQ(view.StatusText(), session::MsgShareAsking);
  EXPECT_EQ(view.Dot(), session::ColorReconnecting);
  EXPECT_NE(std::find(view.notifications.begin(), view.notifications.end(), session::MsgShareAsking),
            view.notifications.end());
  const int closes = share->closes;
  loop.Advance(std::chrono::minutes(2) - std::chrono::milliseconds(1));
  EXPECT_EQ(share->closes, closes);
  EXPECT_EQ(view.StatusText(), session::MsgShareAsking);
  loop.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(share->closes, closes + 1);
  EXPECT_TRUE(WaitsFor(session::CauseShareUnanswered)) << view.Transcript();
  EXPECT_TRUE(s->Live());
  loop.Advance(std::chrono::seconds(2));
  EXPECT_EQ(share->opens, 2);
  // An answer within the bound streams; the bound of an earlier attempt
  // does not end it.
  share->Answer({true, false, {}});
  ASSERT_TRUE(RunUntilPublished([&] { return view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming); }))
      << view.Transcript();
  loop.Advance(std::chrono::minutes(3));
  EXPECT_EQ(share->closes, closes + 1);
  EXPECT_TRUE(share->open);
  s->StopPressed();
}

// A share whose stream never gave a picture is not live: the row says so,
// FFmpeg stops, and the next attempt opens a new share.
TEST_F(ShareTest, APictureThatNeverCameIsACaptureFailureTriedAgainOnANewShare) {
  MakeShared();
  ASSERT_TRUE(StartShared(session::ModeDesktop));
  const int closes = share->closes;
  share->Trouble({session::CauseNoPicture, false, true});
  EXPECT_TRUE(WaitsFor(session::CauseNoPicture)) << view.Transcript();
  EXPECT_EQ(share->closes, closes + 1);
  EXPECT_FALSE(sm->Running());
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(s->Locked());
  loop.Advance(std::chrono::seconds(60));
  ASSERT_EQ(share->opens, 2) << view.Transcript();
  // The same while that attempt comes up: it fails, and the wait goes on.
  share->Answer({true, false, {}});
  share->Trouble({session::CauseNoPicture, false, true});
  EXPECT_TRUE(WaitsFor(session::CauseNoPicture)) << view.Transcript();
  EXPECT_FALSE(share->open);
  loop.Advance(std::chrono::seconds(60));
  ASSERT_EQ(share->opens, 3) << view.Transcript();
  share->Answer({true, false, {}});
  ASSERT_TRUE(RunUntilPublished([&] { return view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming); }))
      << view.Transcript();
  s->StopPressed();
  EXPECT_FALSE(s->Live());
}

}  // namespace
}  // namespace sessiontest
