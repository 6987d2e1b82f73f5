// What only Windows has: the handle that reserves the process id, and a
// killTree that leaves taskkill to a thread of its own.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/platform/process_test_support.h"

using namespace std::chrono_literals;

namespace {

// "<pid> <console>" per launch of the fake.
std::vector<std::pair<std::int64_t, std::string>> readConsoles(const std::filesystem::path& file) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  std::ifstream f(file);
  std::int64_t pid;
  std::string console;
  while (f >> pid >> console) out.emplace_back(pid, console);
  return out;
}

BOOL CALLBACK countWindowsOf(HWND hwnd, LPARAM param) {
  auto* want = reinterpret_cast<std::pair<DWORD, int>*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == want->first) ++want->second;
  return TRUE;
}

int windowsOf(std::int64_t pid) {
  std::pair<DWORD, int> want{static_cast<DWORD>(pid), 0};
  EnumWindows(countWindowsOf, reinterpret_cast<LPARAM>(&want));
  return want.second;
}

}  // namespace

// The handle keeps the id reserved until reap, so taskkill never names a
// stranger.
TEST_F(ProcessTest, ProcessIdStaysReservedUntilReap) {
  auto p = startFake({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitFor(20s));
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p->pid()));
  EXPECT_NE(h, nullptr);
  if (h) CloseHandle(h);
  p->reap();
}

// killTree ends the tree at once and leaves taskkill (here a fake that waits
// for a gate) running behind it, without a window, still holding the id.
TEST_F(ProcessTest, KillTreeDoesNotWaitForTaskkill) {
  auto bin = dir / "system";
  std::filesystem::create_directory(bin);
  std::filesystem::copy_file(FakePath(), bin / "taskkill.exe");
  const auto gate = dir / "gate";
  const auto consoles = dir / "consoles.txt";
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv grandchild("FAKE_FFMPEG_GRANDCHILD", "1");
  fake::ScopedEnv block("FAKE_FFMPEG_BLOCK_IF_ARG", "/PID");
  fake::ScopedEnv gateEnv("FAKE_FFMPEG_GATE", gate.string());
  fake::ScopedEnv consoleEnv("FAKE_FFMPEG_CONSOLE", consoles.string());
  // However the test ends, the fake taskkill is let go.
  struct OpenGate {
    std::filesystem::path gate;
    ~OpenGate() { std::ofstream(gate) << "open"; }
  } openAtEnd{gate};

  platform::ProcessOptions options;
  options.program = FakePath();
  options.taskkill = bin / "taskkill.exe";
  auto started = platform::Process::start(options);
  ASSERT_TRUE(started.process);
  auto p = std::move(started.process);
  auto grand = fake::ReadPidFile(dir / "grandchild.pid", 20s);
  ASSERT_TRUE(grand);
  const auto pid = p->pid();

  auto kill = std::async(std::launch::async, [&] { p->killTree(); });
  bool returned = kill.wait_for(60s) == std::future_status::ready;
  if (!returned) std::ofstream(gate) << "open";  // let a waiting killTree go
  ASSERT_TRUE(returned) << "killTree waited for taskkill";

  EXPECT_TRUE(p->waitFor(20s));
  EXPECT_TRUE(fake::ProcessGone(*grand, 20s));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((fake::ReadRecord(record).size() < 2 || readConsoles(consoles).size() < 2) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto runs = fake::ReadRecord(record);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"/F", "/T", "/PID", std::to_string(pid)}));

  auto launched = readConsoles(consoles);
  ASSERT_EQ(launched.size(), 2u);
  const auto taskkillPid = launched[1].first;
  EXPECT_EQ(launched[0].second, "hidden") << "FFmpeg";
  EXPECT_EQ(launched[1].second, "hidden") << "taskkill";
  EXPECT_EQ(windowsOf(taskkillPid), 0);
  EXPECT_FALSE(fake::ProcessGone(taskkillPid, 0ms));

  // Reaped, yet the id stays ours while taskkill may still name it.
  p->reap();
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  EXPECT_NE(h, nullptr);
  if (h) CloseHandle(h);

  std::ofstream(gate) << "open";
  p.reset();  // joins the taskkill run
  EXPECT_TRUE(fake::ProcessGone(taskkillPid, 0ms));
}

// Standard input from a pipe: the child reads exactly the bytes written
// (binary, no line-end translation); once it has ended a write fails rather
// than waiting for a reader, and after closeInput nothing can be written.
TEST_F(ProcessTest, InputPipeCarriesTheWritesAndFailsOnceTheChildEnded) {
  const auto out = dir / "stdin.bin";
  fake::ScopedEnv in("FAKE_FFMPEG_STDIN", "6:" + out.string());
  platform::ProcessOptions options;
  options.program = FakePath();
  options.inputPipe = true;
  auto started = platform::Process::start(options);
  ASSERT_TRUE(started.process) << started.error->message();
  auto& p = *started.process;
  EXPECT_TRUE(p.writeInput("a\r\n", 3));
  EXPECT_TRUE(p.writeInput("\x1a\0f", 3));
  ASSERT_TRUE(p.waitFor(20s));
  std::ifstream got(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), std::string("a\r\n\x1a\0f", 6));
  const std::string big(4 << 20, 'x');
  EXPECT_FALSE(p.writeInput(big.data(), big.size()));
  p.closeInput();
  EXPECT_FALSE(p.writeInput("x", 1));
}
