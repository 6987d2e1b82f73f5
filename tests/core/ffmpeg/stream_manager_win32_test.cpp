// Stop runs "taskkill" from the search path; a copy of the fake named
// taskkill.exe records its arguments and exits without killing anything, as
// Wine's own taskkill does for "/T", so the direct kill must end the child.

#include <gtest/gtest.h>

#include "core/ffmpeg/stream_manager_fixture.h"
#include "platform/executable_path.h"

using namespace std::chrono_literals;

namespace {
struct FakeTaskkill {
  explicit FakeTaskkill(const std::filesystem::path& dir)
      : bin(dir / "taskkill-bin"),
        path("PATH", (create(bin), bin.string() + ";" + fake::GetEnv("PATH").value_or(""))),
        // ffmpeg runs until killed; the fake taskkill exits at once.
        exitIf("FAKE_FFMPEG_EXIT_IF_ARG", "/PID") {}
  static void create(const std::filesystem::path& bin) {
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(platform::executablePath()->parent_path() / FAKE_FFMPEG_NAME, bin / "taskkill.exe");
  }
  std::filesystem::path bin;
  fake::ScopedEnv path, exitIf;
};
}  // namespace

TEST_F(StreamManagerTest, StopRunsTaskkillThenKillsDirectly) {
  FakeTaskkill taskkill(dir);
  EXPECT_FALSE(manager.Stop());  // idle: no taskkill
  ASSERT_FALSE(manager.Start(Config(capture::TargetDesktop, false), kURL));
  auto child = childPid();
  ASSERT_TRUE(child);
  manager.Stop();
  EXPECT_TRUE(fake::ProcessGone(*child, 20s));
  auto runs = launches();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"/F", "/T", "/PID", std::to_string(*child)}));
}
