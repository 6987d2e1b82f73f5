// The sound row and the sound of a stream: the choice kept and streamed by
// every start, the microphones listed while the choice takes one, and a live
// row that says what sound is missing and why, or that it is silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/session/session_fixture.h"
#include "session/session.h"
#include "session/unattended.h"

namespace sessiontest {
namespace {

const std::string kStreaming = "配信中";
const sound::Choice kComputer{sound::Source::Computer, {}};
const std::vector<sound::Mic> kMics{{"alsa_input.usb", "USB マイク"}, {"builtin", "内蔵マイク"}};

bool hasArg(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

using SoundTest = SessionTest;

TEST_F(SoundTest, TheRowShowsTheSavedChoiceAndTheMicrophonesThereAre) {
  Setup setup;
  setup.sound = {sound::Source::Both, {"gone", "外したマイク"}};
  setup.microphones = [] { return kMics; };
  Make(setup);
  ASSERT_TRUE(loop.RunUntil([&] { return !view.sounds.empty() && view.sounds.back().mics.size() == 3; }))
      << view.Transcript();
  // The chosen microphone stays readable while it is absent.
  EXPECT_EQ(view.sounds.back(),
            (SoundCall{
                "パソコンの音とマイク", {"USB マイク", "内蔵マイク", "外したマイク"}, "外したマイク", true}));

  s->SoundChanged("マイク", "内蔵マイク");
  EXPECT_EQ(view.sounds.back(), (SoundCall{"マイク", {"USB マイク", "内蔵マイク"}, "内蔵マイク", true}));
  s->SoundChanged("パソコンの音", "");
  EXPECT_EQ(view.sounds.back(), (SoundCall{"パソコンの音", {"USB マイク", "内蔵マイク"}, "", false}));
  // A microphone chosen without picking one from the list: the first.
  s->SoundChanged("マイク", "");
  EXPECT_EQ(soundSaved, (std::vector<sound::Choice>{
                            {sound::Source::Mic, kMics[1]}, kComputer, {sound::Source::Mic, kMics[0]}}));
  EXPECT_EQ(s->Sound(), (sound::Choice{sound::Source::Mic, kMics[0]}));
}

// Listing runs FFmpeg: never at start-up or at a refresh for a choice
// without a microphone. A microphone chosen before the list came takes the
// first one listed, and saves it.
TEST_F(SoundTest, TheMicrophonesAreListedOnlyWhileTheChoiceTakesOne) {
  auto listings = std::make_shared<std::atomic<int>>(0);
  Setup setup;
  setup.microphones = [listings] {
    ++*listings;
    return kMics;
  };
  Make(setup);
  s->ModeChanged(session::ModeDesktop);
  s->RefreshPressed(session::ModeDesktop);
  loop.RunPending();
  EXPECT_EQ(*listings, 0);
  ASSERT_FALSE(view.sounds.empty());
  EXPECT_EQ(view.sounds.back(), (SoundCall{"なし", {}, "", false}));

  s->SoundChanged("マイク", "");
  ASSERT_TRUE(loop.RunUntil([&] { return !view.sounds.empty() && view.sounds.back().mics.size() == 2; }))
      << view.Transcript();
  EXPECT_EQ(*listings, 1);
  EXPECT_EQ(view.sounds.back(), (SoundCall{"マイク", {"USB マイク", "内蔵マイク"}, "USB マイク", true}));
  EXPECT_EQ(s->Sound(), (sound::Choice{sound::Source::Mic, kMics[0]}));
  EXPECT_EQ(soundSaved, (std::vector<sound::Choice>{{sound::Source::Mic, {}}, {sound::Source::Mic, kMics[0]}}));

  // Already listed: another choice with a microphone does not list again; a
  // refresh does.
  s->SoundChanged("パソコンの音とマイク", "内蔵マイク");
  loop.RunPending();
  EXPECT_EQ(*listings, 1);
  s->RefreshPressed(session::ModeDesktop);
  ASSERT_TRUE(loop.RunUntil([&] { return *listings == 2; }));
  s->SoundChanged("なし", "");
  s->RefreshPressed(session::ModeDesktop);
  s->ModeChanged(session::ModeDesktop);
  loop.RunPending();
  EXPECT_EQ(*listings, 2);
}

TEST_F(SoundTest, EveryStartStreamsTheChoiceAndNoneAddsNothing) {
  Make();
  ASSERT_TRUE(StartStreaming(Input("key-a", session::ModeDesktop)));
  s->StopPressed();
  s->SoundChanged("パソコンの音", "");
  ASSERT_TRUE(StartStreaming(Input("key-a", session::ModeDesktop)));
  const auto l = launchesAtLeast(2);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_FALSE(hasArg(l[0], "aac"));
  EXPECT_FALSE(hasArg(l[0], "pipe:0"));
  EXPECT_TRUE(hasArg(l[1], "aac"));
  EXPECT_TRUE(hasArg(l[1], "pipe:0"));
  EXPECT_EQ(view.StatusText(), kStreaming) << "all the chosen sound is there";

  // Locked: the row cannot change the stream's sound.
  s->SoundChanged("なし", "");
  EXPECT_EQ(s->Sound(), kComputer);
  EXPECT_EQ(soundSaved.size(), 1u);
}

TEST_F(SoundTest, AStartAtLoginResumesWithTheSavedSound) {
  Setup setup;
  setup.sound = kComputer;
  setup.loadedKey = "key-r";
  Make(setup);
  s->ResumeStart({});
  ASSERT_TRUE(RunUntilPublished([&] { return s->Live(); })) << view.Transcript();
  EXPECT_TRUE(hasArg(launchesAtLeast(1).front(), "aac"));
}

TEST_F(SoundTest, ASoundThatFailsLeavesThePictureLiveAndSaysWhy) {
  Setup setup;
  setup.sound = kComputer;
  setup.timing = ExitTiming();
  Make(setup);
  // The launch with sound ends at once, saying why; the one without runs
  // and publishes.
  fake::ScopedEnv exitIf("FAKE_FFMPEG_EXIT_IF_ARG", "aac");
  fake::ScopedEnv progress("FAKE_FFMPEG_PROGRESS", std::nullopt);
  fake::ScopedEnv live("FAKE_FFMPEG_LIVE", "20");
  fake::ScopedEnv said("FAKE_FFMPEG_EXIT_OUTPUT",
                       "[pulse @ 0x55d0] pa_simple_new() failed: Connection refused\n");
  s->StartPressed(Input("key-b", session::ModeDesktop));
  const std::string without = std::string(sound::LiveWithoutSound) + "（" + sound::WhyLost + "）";
  ASSERT_TRUE(RunUntilPublished([&] { return s->Live() && startsWith(view.StatusText(), without); }))
      << view.Transcript();
  const auto l = launchesAtLeast(2);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(hasArg(l[0], "aac"));
  EXPECT_FALSE(hasArg(l[1], "aac"));
  EXPECT_NE(view.tooltips.back().find("pa_simple_new() failed: Connection refused"), std::string::npos)
      << view.tooltips.back();
  // The figures follow the words once a second.
  loop.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(2 * session::HealthInterval));
  EXPECT_TRUE(startsWith(view.StatusText(), without + " · ")) << view.Transcript();
}

TEST_F(SoundTest, SilenceIsSaidWhileLiveAndARestartTriesTheSoundAfresh) {
  Setup setup;
  setup.sound = kComputer;
  Make(setup);
  {
    fake::ScopedEnv said("FAKE_FFMPEG_OUTPUT", "[silencedetect @ 0x5604] silence_start: 0.02\r");
    s->StartPressed(Input("key-c", session::ModeDesktop));
    const std::string note = std::string(" · ") + sound::NoteSilent;
    ASSERT_TRUE(RunUntilPublished([&] {
      return s->Live() && view.StatusText().find(note) != std::string::npos;
    })) << view.Transcript();
    EXPECT_TRUE(startsWith(view.StatusText(), kStreaming + note));
    ASSERT_TRUE(ticker.AwaitBlockedAt(Ticker::kGate));
  }
  // The periodic restart's launch is not silent.
  ticker.Release();
  ASSERT_TRUE(RunUntilPublished([&] { return launches().size() == 2 && sm->CurrentHealth().Latest; }))
      << view.Transcript();
  EXPECT_TRUE(hasArg(launches()[1], "aac"));
  ASSERT_TRUE(ticker.AwaitBlockedAt(Ticker::kGate));
  // Its FFmpeg printed progress; the session sees the publish at its next poll.
  ASSERT_TRUE(RunUntilPublished([&] { return s->Live() && startsWith(view.StatusText(), kStreaming + " · "); }))
      << view.Transcript();
  loop.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(2 * session::HealthInterval));
  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(startsWith(view.StatusText(), kStreaming + " · ")) << view.Transcript();
  EXPECT_EQ(view.StatusText().find(sound::NoteSilent), std::string::npos) << view.Transcript();
}

}  // namespace
}  // namespace sessiontest
