// The sound of a launch: a sound input FFmpeg cannot open costs the sound,
// never the picture, and FFmpeg's silence reports reach the health.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "stream_manager_fixture.h"

namespace {

bool hasArg(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

ffmpeg::StreamConfig withSound() {
  ffmpeg::StreamConfig cfg = Config(capture::TargetDesktop, false);
  cfg.Sound.Source = sound::Source::Computer;
  return cfg;
}

TEST_F(StreamManagerTest, ASoundInputThatFailsIsLeftOutAndThePictureStreams) {
  fake::ScopedEnv exitIf("FAKE_FFMPEG_EXIT_IF_ARG", "aac");
  fake::ScopedEnv said("FAKE_FFMPEG_EXIT_OUTPUT",
                       "[pulse @ 0x55d0c8] pa_stream_connect_record() failed: No such entity\n"
                       "@DEFAULT_SINK@.monitor: Input/output error\n");
  ASSERT_FALSE(manager.Start(withSound(), kURL).has_value());
  const auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(hasArg(l[0], "aac"));
  EXPECT_FALSE(hasArg(l[1], "aac"));
  EXPECT_FALSE(hasArg(l[1], "pipe:0"));
  EXPECT_TRUE(manager.Running());
  const ffmpeg::Health h = manager.CurrentHealth();
  EXPECT_FALSE(h.Sound.choice.Active());
  EXPECT_EQ(h.Sound.why, sound::WhyLost);
  EXPECT_EQ(h.SoundCause, "pa_stream_connect_record() failed: No such entity");
  manager.Stop();

  // The next start (a restart, a recovery) tries the sound again.
  std::filesystem::remove(record);
  fake::ScopedEnv runs("FAKE_FFMPEG_EXIT_IF_ARG", std::nullopt);
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  ASSERT_FALSE(manager.Start(withSound(), kURL).has_value());
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_TRUE(hasArg(launches()[0], "aac"));
  EXPECT_EQ(manager.CurrentHealth().Sound.choice.Source, sound::Source::Computer);
  EXPECT_TRUE(manager.CurrentHealth().SoundCause.empty());
  manager.Stop();
}

TEST_F(StreamManagerTest, AFailureThatIsNotTheSoundsKeepsTheSound) {
  // FFmpeg ended for another reason: no relaunch without sound.
  fake::ScopedEnv said("FAKE_FFMPEG_EXIT_OUTPUT", "rtmp://127.0.0.1/live/key-123: Connection refused\n");
  EXPECT_TRUE(manager.Start(withSound(), kURL).has_value());
  for (const auto& args : launches()) EXPECT_TRUE(hasArg(args, "aac"));
}

TEST_F(StreamManagerTest, FFmpegsSilenceReportReachesTheHealth) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv said("FAKE_FFMPEG_OUTPUT", "[silencedetect @ 0x5604] silence_start: 0.0213\r");
  ASSERT_FALSE(manager.Start(withSound(), kURL).has_value());
  // Read by the launch's reader thread: waited for, within a bound.
  for (int i = 0; i < 500 && !manager.CurrentHealth().Silent; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(manager.CurrentHealth().Silent);
  manager.Stop();
}

}  // namespace
