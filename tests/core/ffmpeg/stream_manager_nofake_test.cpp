// Built into a folder with no FFmpeg beside it; with an empty search path
// there is no FFmpeg anywhere.

#include <gtest/gtest.h>

#include "core/ffmpeg/stream_manager_fixture.h"
#include "ffmpeg/locate.h"
#include "platform/executable_path.h"

TEST(Locate, FallsBackToTheBareName) {
  ASSERT_FALSE(std::filesystem::exists(platform::executablePath()->parent_path() / FAKE_FFMPEG_NAME));
  EXPECT_EQ(ffmpeg::FFmpegPath(), std::filesystem::path("ffmpeg"));
}

TEST_F(StreamManagerTest, NoFFmpegAnywhere) {
  fake::ScopedEnv path("PATH", "");
  auto err = manager.Start(Config(capture::TargetDesktop, true), kURL);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message().rfind("ffmpeg起動失敗: ", 0), 0u) << err->message();
  ASSERT_TRUE(err->cause());
  auto reports = Drain(manager);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].State, ffmpeg::StateConnecting);
  EXPECT_FALSE(reports[0].Err);
  EXPECT_EQ(reports[1].State, ffmpeg::StateStopped);
  ASSERT_TRUE(reports[1].Err);
  EXPECT_EQ(*reports[1].Err, *err->cause());
  EXPECT_EQ(err->message(), "ffmpeg起動失敗: " + reports[1].Err->message());
  EXPECT_FALSE(manager.Running());
  EXPECT_TRUE(launches().empty());
}

// Looked up at every launch: an FFmpeg that appears later is used.
TEST_F(StreamManagerTest, FFmpegIsLookedUpAnewAtEachLaunch) {
  fake::ScopedEnv path("PATH", "");
  ASSERT_TRUE(manager.Start(Config(capture::TargetDesktop, false), kURL));
  Drain(manager);
  auto bin = dir / "bin";
  std::filesystem::create_directory(bin);
  auto fakeBuilt = platform::executablePath()->parent_path().parent_path() / FAKE_FFMPEG_NAME;
  std::filesystem::copy_file(fakeBuilt, bin / FAKE_FFMPEG_NAME);
  fake::ScopedEnv path2("PATH", bin.string());
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  EXPECT_FALSE(manager.Start(Config(capture::TargetDesktop, false), kURL));
  EXPECT_EQ(launches().size(), 1u);
}
