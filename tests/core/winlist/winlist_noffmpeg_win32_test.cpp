// EnumCameras on a machine without FFmpeg: nothing beside this program (no
// fake is placed for it) and nothing on the search path.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fake_ffmpeg/fake_support.h"
#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {
namespace {

TEST(NoFFmpeg, EmptyCameraListAtOnce) {
  const auto empty = fake::MakeTempDir("winlist-no-ffmpeg");
  fake::ScopedEnv path("PATH", empty.string());
  EXPECT_EQ(getFFmpegPath(), std::filesystem::path("ffmpeg"));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(EnumCameras().empty());
  // Far below the listing's 10 s bound: nothing was started or waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace winlist
