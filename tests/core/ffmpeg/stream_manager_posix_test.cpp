#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ffmpeg/stream_manager_fixture.h"

// FFmpeg writes the ingest address, key included, into its log.
TEST_F(StreamManagerTest, LogIsOwnerOnly) {
  mode_t old = ::umask(0);
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto err = manager.Start(Config(capture::TargetDesktop, false), kURL);
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ffmpeg_error.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
