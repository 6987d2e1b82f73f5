#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/ffmpeg/stream_manager_fixture.h"

using namespace std::chrono_literals;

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

// A log path someone else prepared is not written, and the stream goes on
// without a log: a link (its target stays as it was), a file of another
// user (they could read the key), a FIFO (it must not hang the launch).
TEST_F(StreamManagerTest, APlantedLogIsLeftAloneAndTheStreamGoesOn) {
  const auto log = dir / "ffmpeg_error.log";
  const auto target = dir / "precious.txt";
  const struct {
    const char* name;
    std::function<void()> plant;
    bool needsRoot;
  } cases[] = {
      {"symbolic link", [&] { std::filesystem::create_symlink(target, log); }, false},
      {"file of another user",
       [&] {
         std::ofstream(log) << "theirs\n";
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       true},
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }, false},
  };
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv output("FAKE_FFMPEG_OUTPUT", "rtmp://127.0.0.1/live/key-123: secret\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "[ skipped  ] " << c.name << ": needs root\n";
      continue;
    }
    std::filesystem::remove(log);
    std::filesystem::remove(record);
    std::ofstream(target) << "keep me\n";
    c.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(log.c_str(), &before), 0);

    EXPECT_FALSE(manager.Start(Config(capture::TargetDesktop, false), kURL));
    EXPECT_TRUE(manager.Running());
    EXPECT_EQ(launches().size(), 1u);
    std::this_thread::sleep_for(200ms);  // time for output that must not come
    manager.Stop();

    struct stat after {};
    ASSERT_EQ(::lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    std::ifstream t(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(t), {}), "keep me\n");
  }
}

// A launch with an input feed: the feed runs on a thread of its own while
// FFmpeg lives, writes reach FFmpeg's standard input, and a stop ends the
// feed (its writes fail) rather than leaving it blocked on a full pipe.
TEST_F(StreamManagerTest, AnInputFeedRunsForTheLaunchAndEndsWithIt) {
  struct Feed : ffmpeg::InputFeed {
    void Run(const std::function<bool(const std::uint8_t*, std::size_t)>& write,
             const std::atomic<bool>& stop) override {
      const std::vector<std::uint8_t> frame(256 * 1024, 7);
      while (!stop.load() && write(frame.data(), frame.size())) ++written;
      ended = true;
    }
    std::atomic<int> written{0};
    std::atomic<bool> ended{false};
  };
  auto feed = std::make_shared<Feed>();
  ffmpeg::StreamManager fed(
      [feed](const capture::Params& p) {
        ffmpeg::LaunchArgs a = ffmpeg::WindowsArgs(p);
        a.Input = feed;
        return a;
      },
      ffmpeg::StartTiming{300ms, 300ms, 300ms, 300ms, 300ms});
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  ASSERT_FALSE(fed.Start(Config(capture::TargetDesktop, false), kURL));
  // The fake never reads: the pipe fills and the feed waits in a write.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (feed->written.load() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(feed->written.load(), 4) << "nothing reached FFmpeg's standard input";
  EXPECT_FALSE(feed->ended.load());
  fed.StopAndWait(10s);
  while (!feed->ended.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(feed->ended.load()) << "the feed outlived its FFmpeg";
}
