// Stop ends the tree at once and leaves taskkill to run behind it. A copy of
// the fake named taskkill.exe stands in for the system's: it records its
// arguments and then waits for a gate, so a Stop that waited for it would not
// return.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/ffmpeg/stream_manager_fixture.h"
#include "platform/executable_path.h"

using namespace std::chrono_literals;

TEST_F(StreamManagerTest, StopDoesNotWaitForTaskkill) {
  const auto bin = dir / "system";
  std::filesystem::create_directory(bin);
  std::filesystem::copy_file(platform::executablePath()->parent_path() / FAKE_FFMPEG_NAME,
                             bin / "taskkill.exe");
  const auto gate = dir / "gate";
  const auto consoles = dir / "consoles.txt";
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv grandchild("FAKE_FFMPEG_GRANDCHILD", "1");
  fake::ScopedEnv block("FAKE_FFMPEG_BLOCK_IF_ARG", "/PID");
  fake::ScopedEnv gateEnv("FAKE_FFMPEG_GATE", gate.string());
  fake::ScopedEnv consoleEnv("FAKE_FFMPEG_CONSOLE", consoles.string());
  ffmpeg::StreamManager m(ffmpeg::WindowsArgs, {}, bin / "taskkill.exe");
  // However the test ends, the fake taskkill is let go before m joins it.
  struct OpenGate {
    std::filesystem::path gate;
    ~OpenGate() { std::ofstream(gate) << "open"; }
  } openAtEnd{gate};

  EXPECT_FALSE(m.Stop());  // idle: no taskkill
  ASSERT_FALSE(m.Start(Config(capture::TargetDesktop, false), kURL));
  auto child = childPid();
  auto grand = fake::ReadPidFile(dir / "grandchild.pid", 20s);
  ASSERT_TRUE(child && grand);
  Drain(m);

  auto stop = std::async(std::launch::async, [&] { return m.Stop(); });
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "Stop waited for taskkill";
  EXPECT_FALSE(stop.get());
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(Describe(Drain(m)), std::vector<std::string>{"停止中"});
  EXPECT_TRUE(fake::ProcessGone(*child, 20s));
  EXPECT_TRUE(fake::ProcessGone(*grand, 20s));

  // taskkill was started for that process, without a window, and still runs.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    lines.clear();
    std::ifstream f(consoles);
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    if (lines.size() >= 2 && launches().size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  auto runs = launches();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"/F", "/T", "/PID", std::to_string(*child)}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(lines[1].find(' ') + 1), "hidden");
  const auto taskkillPid = std::stoll(lines[1]);
  EXPECT_FALSE(fake::ProcessGone(taskkillPid, 0ms));
}
