// FFmpeg's error output: passed on to the log byte for byte, read for its
// progress and for the cause of a failure, without ever holding FFmpeg up.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/ffmpeg/memory_usage.h"
#include "core/ffmpeg/stream_manager_fixture.h"

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string contents(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Polls `ready` for at most `bound`; true once it held.
template <class F>
bool eventually(F ready, std::chrono::milliseconds bound = 20s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST_F(StreamManagerTest, LogGetsTheErrorOutputUnchanged) {
  const char raw[] =
      "ffmpeg version 6.0\r\nframe=    1 fps=0.0 q=0.0 size=       0KiB time=00:00:00.00\r"
      "\xff\xfe not UTF-8 \0 \xe6\x97\xa5\xe6\x9c\xac\n\n\tindented\nno line end";
  const std::string text(raw, sizeof raw - 1);
  std::ofstream(dir / "output.bin", std::ios::binary) << text;
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv output("FAKE_FFMPEG_OUTPUT_FILE", (dir / "output.bin").string());
  ASSERT_FALSE(manager.Start(Config(capture::TargetDesktop, false), kURL));
  EXPECT_TRUE(eventually([&] { return contents(dir / "ffmpeg_error.log").size() >= text.size(); }));
  EXPECT_EQ(contents(dir / "ffmpeg_error.log"), text);
}

// Progress lines reach CurrentHealth; LastAdvance moves while frame= and
// time= grow and stays put once FFmpeg goes quiet (a stall).
TEST_F(StreamManagerTest, HealthFollowsProgressAndShowsAStall) {
  EXPECT_EQ(manager.CurrentHealth().Launch, 0u);
  EXPECT_FALSE(manager.CurrentHealth().Latest);

  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv progress("FAKE_FFMPEG_PROGRESS", "60:50");
  auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(manager.Start(Config(capture::TargetDesktop, false), kURL));
  const auto launch = manager.CurrentHealth().Launch;
  EXPECT_NE(launch, 0u);

  ffmpeg::Health early, late;
  ASSERT_TRUE(eventually([&] {
    early = manager.CurrentHealth();
    return early.Latest.has_value();
  }));
  EXPECT_GE(early.LastAdvance, before);
  ASSERT_TRUE(eventually([&] {
    late = manager.CurrentHealth();
    return late.Latest && late.Latest->Frame == 60;
  }));
  EXPECT_GT(late.LastAdvance, early.LastAdvance);
  EXPECT_EQ(late.Latest->OutTimeMs, 6000);
  EXPECT_EQ(late.Launch, launch);

  // Silent from here on, yet alive.
  std::this_thread::sleep_for(500ms);
  auto stalled = manager.CurrentHealth();
  EXPECT_TRUE(manager.Running());
  EXPECT_EQ(stalled.LastAdvance, late.LastAdvance);
  EXPECT_EQ(stalled.Latest, late.Latest);

  // A new launch starts over.
  manager.Stop();
  fake::ScopedEnv quiet("FAKE_FFMPEG_PROGRESS", std::nullopt);
  auto relaunch = std::chrono::steady_clock::now();
  ASSERT_FALSE(manager.Start(Config(capture::TargetDesktop, false), kURL));
  auto fresh = manager.CurrentHealth();
  EXPECT_GT(fresh.Launch, launch);
  EXPECT_FALSE(fresh.Latest);
  EXPECT_GE(fresh.LastAdvance, relaunch);
}

// The cause of a start that failed is there when Start returns, even after a
// flood of output that the reader must get through first, and it names
// neither the address nor the key.
TEST_F(StreamManagerTest, FailedStartLeavesItsCauseWithoutTheKey) {
  // A first look late enough for even a slow (sanitized) reader to get
  // through the flood; FFmpeg is dead by then.
  ffmpeg::StreamManager m(ffmpeg::WindowsArgs, ffmpeg::StartTiming{3s, 1ms, 1ms, 1ms, 3s});
  fake::ScopedEnv spam("FAKE_FFMPEG_SPAM", std::to_string(2 << 20));
  fake::ScopedEnv last("FAKE_FFMPEG_EXIT_OUTPUT",
                       "[x11grab @ 0x55d0c0a1] Cannot open display :9, error 1.\n"
                       "rtmp://127.0.0.1/live/key-123: Input/output error\n");
  auto err = m.Start(Config(capture::TargetWindow, false), kURL);
  auto cause = m.LastFailureCause();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "ffmpegが起動直後に終了しました");
  EXPECT_EQ(cause, "Cannot open display :9, error 1.");
  EXPECT_EQ(cause.find("key-123"), std::string::npos);
  EXPECT_EQ(cause.find("rtmp"), std::string::npos);
}

// The end of a stream is made known only once its output is read to the end:
// the hook (which starts recovery) already finds the cause, however much
// FFmpeg printed before it.
TEST_F(StreamManagerTest, AStreamThatDiesHasItsCauseReadWhenTheHookRuns) {
  ffmpeg::StreamManager m(ffmpeg::WindowsArgs, ffmpeg::StartTiming{1ms, 1ms, 1ms, 1ms, 1ms});
  fake::ScopedEnv spam("FAKE_FFMPEG_SPAM", std::to_string(8 << 20));
  fake::ScopedEnv last("FAKE_FFMPEG_EXIT_OUTPUT",
                       "[x11grab @ 0x55d0c0a1] Cannot open display :9, error 1.\n");
  std::promise<std::string> cause;
  std::atomic<bool> called{false};
  m.SetOnUnexpectedExit([&] {
    if (!called.exchange(true)) cause.set_value(m.LastFailureCause());
  });
  ASSERT_FALSE(m.Start(Config(capture::TargetWindow, false), kURL));  // still printing: streaming
  auto seen = cause.get_future();
  ASSERT_EQ(seen.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(seen.get(), "Cannot open display :9, error 1.");
  m.SetOnUnexpectedExit(nullptr);
}

// A launch that fails before FFmpeg runs leaves no cause of an earlier one.
TEST_F(StreamManagerTest, ALaunchThatCannotStartHasNoCause) {
  std::atomic<bool> failArgs{false};
  ffmpeg::StreamManager m([&](const capture::Params& p) {
    return failArgs ? ffmpeg::LaunchArgs{{}, platform::Error("no such window")} : ffmpeg::WindowsArgs(p);
  });
  fake::ScopedEnv out("FAKE_FFMPEG_EXIT_OUTPUT", "Unknown encoder 'libx264'\n");
  ASSERT_TRUE(m.Start(Config(capture::TargetWindow, false), kURL));
  ASSERT_EQ(m.LastFailureCause(), "Unknown encoder 'libx264'");
  failArgs = true;
  EXPECT_TRUE(m.Start(Config(capture::TargetWindow, false), kURL));
  EXPECT_EQ(m.LastFailureCause(), "");
}

// 100 MB of error output as fast as FFmpeg can write it: FFmpeg gets through
// it (it is never left waiting on a full pipe), every byte reaches the log,
// and our memory does not grow with it.
TEST_F(StreamManagerTest, AFloodOfErrorOutputNeitherBlocksNorGrowsMemory) {
  const long long flood = 100LL << 20;
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv spam("FAKE_FFMPEG_SPAM", std::to_string(flood));
  fake::ScopedEnv done("FAKE_FFMPEG_SPAM_DONE", (dir / "spam.done").string());
  const auto baseline = ResidentBytes();
  ASSERT_GT(baseline, 0);

  std::atomic<bool> sampling{true};
  std::atomic<long long> peak{baseline};
  std::thread sampler([&] {
    while (sampling) {
      long long now = ResidentBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto err = manager.Start(Config(capture::TargetDesktop, false), kURL);
  bool finished = eventually([&] { return std::filesystem::exists(dir / "spam.done"); }, 120s);
  bool logged = eventually(
      [&] { return std::filesystem::file_size(dir / "ffmpeg_error.log") == std::uintmax_t(flood); }, 120s);
  sampling = false;
  sampler.join();

  EXPECT_FALSE(err);
  EXPECT_TRUE(finished) << "FFmpeg was held up writing its output";
  EXPECT_TRUE(logged) << std::filesystem::file_size(dir / "ffmpeg_error.log");
  EXPECT_TRUE(manager.Running());
  std::cout << "[ memory   ] resident before " << baseline / 1024 << " KiB, peak " << peak / 1024 << " KiB\n";
  if (kAddressSanitizer) {
    // Its quarantine keeps freed memory (up to 256 MiB) on purpose.
    std::cout << "[ memory   ] not bounded under AddressSanitizer\n";
  } else {
    EXPECT_LT(peak - baseline, 32LL << 20);
  }
}

// What FFmpeg said last, read to its very end, never naming the key: also a
// key printed on its own (not inside an address), and a last line that ends
// without a line break. A refusal by the server is told apart.
TEST_F(StreamManagerTest, TheLastWordsOfAFailedLaunch) {
  struct Case {
    const char* name;
    std::string output;
    std::string cause;
    bool refused;
    bool unreachable = false;
  };
  const std::vector<Case> cases{
      {"bare key", "Conversion failed!\nkey-123\n", "", false},
      {"no line end", "Unknown encoder 'libx264'\nCannot open display :9, error 1.",
       "Cannot open display :9, error 1.", false},
      {"already publishing",
       "[rtmp @ 0x5600] Server error: Already publishing\nrtmp://127.0.0.1/live/key-123: Operation not "
       "permitted\n",
       "Server error: Already publishing", true},
      // nginx-rtmp's "deny publish": FFmpeg's first report goes out with the
      // header, before the server closes the connection on the publish.
      {"closed after the header",
       "frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    \r"
       "av_interleaved_write_frame(): Broken pipe\n",
       "av_interleaved_write_frame(): Broken pipe", true},
      {"closed after writing a while",
       "frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    \r"
       "frame=    6 fps=0.0 q=0.0 size=       3kB time=00:00:00.50 bitrate=N/A speed=   1x    \r"
       "av_interleaved_write_frame(): Broken pipe\n",
       "av_interleaved_write_frame(): Broken pipe", false},
      {"connection refused",
       "[tcp @ 0x5601] Connection to tcp://127.0.0.1:1935 failed: Connection refused\n"
       "rtmp://127.0.0.1/live/key-123: Connection refused\n",
       "Connection to tcp://127.0.0.1:1935 failed: Connection refused", false, true},
      // Closed at once by a front whose back end is down: the key was never
      // sent.
      {"accepted and closed",
       "[rtmp @ 0x5600] Cannot read RTMP handshake response\n"
       "rtmp://127.0.0.1/live/key-123: Connection reset by peer\n",
       "Connection reset by peer", false, true},
  };
  // A first look late enough that the fake has surely died, also under Wine
  // on a busy machine.
  ffmpeg::StreamManager m(ffmpeg::WindowsArgs, ffmpeg::StartTiming{2s, 1ms, 1ms, 1ms, 2s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::ScopedEnv out("FAKE_FFMPEG_EXIT_OUTPUT", c.output);
    const auto err = m.Start(Config(capture::TargetWindow, false), kURL);
    ASSERT_TRUE(err);
    EXPECT_EQ(m.LastFailureUnreachable(), c.unreachable);
    EXPECT_EQ(err->message() == ffmpeg::UnreachableMessage, c.unreachable) << err->message();
    const std::string cause = m.LastFailureCause();
    EXPECT_EQ(cause.find("key-123"), std::string::npos) << cause;
    // How much of a line naming the address is kept is the picker's
    // business; here only that it is the line meant.
    if (c.cause.empty()) continue;
    if (c.cause.find("1935") == std::string::npos) {
      EXPECT_EQ(cause, c.cause);
    } else {
      EXPECT_NE(cause.find("Connection refused"), std::string::npos) << cause;
    }
    EXPECT_EQ(m.LastFailureRefused(), c.refused);
  }
}
