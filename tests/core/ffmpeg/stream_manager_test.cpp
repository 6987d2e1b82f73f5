/*
 * Runs StreamManager against a fake FFmpeg, a real child process that records its arguments and,
 * as FAKE_FFMPEG_ variables tell it, dies, runs or prints text. A typical test sets the variables,
 * calls Start and compares the recorded launches, the drained state reports and the returned
 * error. The variables must be set before Start, because the child gets its environment at launch.
 * Launches pile up in one record file and Drain empties the report queue, so each check covers
 * what came since the last removal or Drain. Tests that act during a Start run it through
 * std::async and take the child's pid as their signal.
 */
#include "ffmpeg/stream_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/ffmpeg/stream_manager_fixture.h"
#include "ffmpeg/locate.h"
#include "platform/executable_path.h"

using namespace std::chrono_literals;
using capture::TargetCamera;
using capture::TargetDesktop;
using capture::TargetMonitor;
using capture::TargetWindow;
using Args = std::vector<std::string>;

namespace {

// Rounds both sides up to even numbers, since yuv420p stores colour at half size: 1921x1081
// becomes 1922x1082, and an even size stays as it is.
const std::string kPad = "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
// At the 10 frames a second used throughout, -g 20 means a keyframe every 2 seconds.
const Args kNvenc = {"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll",  "-rc",
                     "cbr",  "-b:v",       "1000k",   "-g", "20",    "-bf", "0"};
// Has no -pix_fmt, because the lines built from it carry kPad, which already ends in
// format=yuv420p. The desktop and monitor lines have no such filter and spell the option out.
const Args kX264 = {"-c:v",        "libx264", "-preset", "ultrafast", "-tune",
                    "zerolatency", "-b:v",    "1000k",   "-g",        "20"};

// Keeps the order of the parts, which matters to FFmpeg: options apply to the input or output
// named after them. The constants built with it must stay below the ones they use, as they are
// initialised from top to bottom.
Args Join(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The lines as FFmpeg must receive them; written out here rather than taken
// from BuildArgs, so a wrong choice of line shows.
const Args kDDAgrabNVENC = {"-filter_complex",
                            "ddagrab=output_idx=0:framerate=10",
                            "-c:v",
                            "h264_nvenc",
                            "-preset",
                            "p1",
                            "-tune",
                            "ll",
                            "-rc",
                            "cbr",
                            "-b:v",
                            "1000k",
                            "-g",
                            "20",
                            "-bf",
                            "0",
                            "-f",
                            "flv",
                            kURL};
// ddagrab delivers frames in GPU memory. NVENC can take them there, but libx264 needs hwdownload
// and format=bgra to bring them into system memory first.
const Args kDDAgrabX264 = {"-filter_complex",
                           "ddagrab=output_idx=0:framerate=10,hwdownload,format=bgra",
                           "-c:v",
                           "libx264",
                           "-pix_fmt",
                           "yuv420p",
                           "-preset",
                           "ultrafast",
                           "-tune",
                           "zerolatency",
                           "-b:v",
                           "1000k",
                           "-g",
                           "20",
                           "-f",
                           "flv",
                           kURL};
// The fallback for both desktop lines: it changes the capture as well as the encoder, so a desktop
// stream that asked for NVENC ends up on x264 here.
const Args kGDIGrabX264 = {"-f",    "gdigrab",     "-framerate", "10",      "-i",      "desktop",
                           "-c:v",  "libx264",     "-pix_fmt",   "yuv420p", "-preset", "ultrafast",
                           "-tune", "zerolatency", "-b:v",       "1000k",   "-g",      "20",
                           "-f",    "flv",         kURL};
// The title holds Japanese letters, a space and quotes, so an equal record also shows that it
// reached the child unharmed and as a single argument.
const Args kWindowX264 =
    Join({{"-f", "gdigrab", "-framerate", "10", "-i", "title=メモ帳 \"a b\"", "-vf", kPad},
          kX264,
          {"-f", "flv", kURL}});
// The rate is set by the fps=10 filter rather than by a -framerate input option, so no particular
// rate is demanded of the camera.
const Args kCameraNVENC =
    Join({{"-f", "dshow", "-i", "video=USB カメラ", "-vf", "fps=10," + kPad}, kNvenc, {"-f", "flv", kURL}});
const Args kCameraX264 =
    Join({{"-f", "dshow", "-i", "video=USB カメラ", "-vf", "fps=10," + kPad}, kX264, {"-f", "flv", kURL}});
// The negative offset describes a monitor to the left of the primary one. Offset and size must
// stand before -i to apply to the grab.
const Args kMonitorHead = {"-f",        "gdigrab", "-framerate",  "10",        "-offset_x", "-1920",
                           "-offset_y", "0",       "-video_size", "1920x1080", "-i",        "desktop"};
const Args kMonitorNVENC = Join({kMonitorHead,
                                 {"-c:v", "h264_nvenc", "-pix_fmt", "yuv420p", "-preset", "p1", "-tune", "ll",
                                  "-rc", "cbr", "-b:v", "1000k", "-g", "20", "-bf", "0"},
                                 {"-f", "flv", kURL}});
const Args kMonitorX264 = Join({kMonitorHead,
                                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune",
                                 "zerolatency", "-b:v", "1000k", "-g", "20"},
                                {"-f", "flv", kURL}});

// Expected texts of the reports as Describe renders them. A failed launch has two wordings:
// kDiedReport is the state with its error in the queue, kDiedError is the message Start returns.
const std::string kConnecting = "接続中";
const std::string kStreaming = "配信中";
const std::string kStopped = "停止中";
const std::string kDiedReport = "停止中:ffmpegが即座に終了しました";
const std::string kDiedError = "ffmpegが起動直後に終了しました";

// One Start and what must come of it. With exitIf null, fakeMode holds for every line; otherwise
// only a line containing that argument dies.
struct Scenario {
  const char* name;
  capture::TargetMode mode;
  bool nvenc;
  const char* fakeMode;  // FAKE_FFMPEG_MODE
  const char* exitIf;    // FAKE_FFMPEG_EXIT_IF_ARG, or null
  // Expected argument lists in launch order; two entries mean that the fallback was used.
  std::vector<Args> launches;
  bool streams;
  std::chrono::milliseconds atLeast;  // the waits alone take this long
};

}  // namespace

// Values outside the enum, here 4 and -1, must still give a text.
TEST(StateText, NamesEveryState) {
  EXPECT_EQ(ffmpeg::String(ffmpeg::StateStopped), "停止中");
  EXPECT_EQ(ffmpeg::String(ffmpeg::StateConnecting), "接続中");
  EXPECT_EQ(ffmpeg::String(ffmpeg::StateStreaming), "配信中");
  EXPECT_EQ(ffmpeg::String(ffmpeg::StateReconnecting), "再接続中");
  EXPECT_EQ(ffmpeg::String(static_cast<ffmpeg::State>(4)), "不明");
  EXPECT_EQ(ffmpeg::String(static_cast<ffmpeg::State>(-1)), "不明");
}

// The build has to place the fake next to the test binary, since this is where the manager looks
// first for the program to launch.
TEST(Locate, PrefersTheProgramBesideOurs) {
  EXPECT_EQ(ffmpeg::FFmpegPath(), platform::executablePath()->parent_path() / FAKE_FFMPEG_NAME);
}

// The first choice, the one fallback and the final look, per target and
// encoder, against a fake that dies at once for every line or for some. A
// line that dies is not waited out: only the fallback's own wait and a
// surviving line's look take time.
TEST_F(StreamManagerTest, LaunchAndFallbackScenarios) {
  // The bounds follow from the waits. The window line has no fallback, so its bound is 0. The
  // camera's fallback dies at once and leaves just the 1500 ms wait, while the monitor's survives
  // and adds a 1000 ms look, giving 2500 ms.
  const std::vector<Scenario> scenarios = {
      {"desktop NVENC, every line dies",
       TargetDesktop,
       true,
       "exit",
       nullptr,
       {kDDAgrabNVENC, kGDIGrabX264},
       false,
       1500ms},
      {"window x264, every line dies", TargetWindow, false, "exit", nullptr, {kWindowX264}, false, 0ms},
      {"desktop x264, ddagrab dies",
       TargetDesktop,
       false,
       "exit",
       "-filter_complex",
       {kDDAgrabX264, kGDIGrabX264},
       true,
       1500ms},
      {"camera NVENC, every line dies",
       TargetCamera,
       true,
       "exit",
       nullptr,
       {kCameraNVENC, kCameraX264},
       false,
       1500ms},
      {"monitor NVENC, NVENC dies",
       TargetMonitor,
       true,
       "exit",
       "h264_nvenc",
       {kMonitorNVENC, kMonitorX264},
       true,
       2500ms},
      {"desktop NVENC, runs", TargetDesktop, true, "run", nullptr, {kDDAgrabNVENC}, true, 1000ms},
  };
  // All rounds share one manager, so each must leave it idle or the next Start would do nothing. A
  // fallback that worked is also remembered for its stream: do not let the same target and encoder
  // follow such a round if the full sequence is expected.
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Without this, launches() would still hold the lines of the previous scenario.
    std::filesystem::remove(record);
    fake::ScopedEnv mode("FAKE_FFMPEG_MODE", s.fakeMode);
    fake::ScopedEnv exitIf("FAKE_FFMPEG_EXIT_IF_ARG",
                           s.exitIf ? std::optional<std::string>(s.exitIf) : std::nullopt);

    auto begin = std::chrono::steady_clock::now();
    auto err = manager.Start(Config(s.mode, s.nvenc), kURL);
    auto took = std::chrono::steady_clock::now() - begin;
    std::cout << "[ scenario ] " << s.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

    // The 50 ms of slack allow for coarse timers: a bound of 2500 ms is met from 2450 ms on.
    EXPECT_GE(took, s.atLeast - 50ms);
    EXPECT_EQ(launches(), s.launches);
    if (s.streams) {
      EXPECT_FALSE(err) << err->message();
      // A fallback leaves no trace in the reports: one connecting and one streaming, however many
      // lines were launched.
      EXPECT_EQ(Describe(Drain(manager)), (std::vector<std::string>{kConnecting, kStreaming}));
      EXPECT_TRUE(manager.Running());
      manager.Stop();
      EXPECT_EQ(Describe(Drain(manager)), std::vector<std::string>{kStopped});
    } else {
      // Has to be an ASSERT, because the next line dereferences err.
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), kDiedError);
      EXPECT_EQ(Describe(Drain(manager)), (std::vector<std::string>{kConnecting, kDiedReport}));
      EXPECT_FALSE(manager.Running());
    }
  }
}

// The second Start asks for another target and still returns no error, so success from Start does
// not prove that the given config is the one streaming.
TEST_F(StreamManagerTest, StartWhileRunningDoesNothing) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  ASSERT_FALSE(manager.Start(Config(TargetDesktop, false), kURL));
  // Clears the first start's reports, so that the next Drain speaks for the second call alone.
  Drain(manager);
  EXPECT_FALSE(manager.Start(Config(TargetWindow, true), kURL));
  EXPECT_TRUE(Drain(manager).empty());
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_TRUE(manager.Running());
}

TEST_F(StreamManagerTest, StopWhileIdleReportsNothing) {
  EXPECT_FALSE(manager.Stop());
  EXPECT_TRUE(Drain(manager).empty());
  EXPECT_TRUE(launches().empty());
}

TEST_F(StreamManagerTest, StopEndsTheWholeTree) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv grandchild("FAKE_FFMPEG_GRANDCHILD", "1");
  ASSERT_FALSE(manager.Start(Config(TargetDesktop, true), kURL));
  // Both pids must be known before Stop: they show that the whole tree is up, and afterwards there
  // is no one left to ask.
  auto child = childPid();
  auto grand = fake::ReadPidFile(dir / "grandchild.pid", 20s);
  ASSERT_TRUE(child && grand);
  Drain(manager);

  EXPECT_FALSE(manager.Stop());
  EXPECT_FALSE(manager.Running());
  EXPECT_TRUE(fake::ProcessGone(*child, 20s));
  EXPECT_TRUE(fake::ProcessGone(*grand, 20s));
  auto reports = Drain(manager);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].State, ffmpeg::StateStopped);
  EXPECT_FALSE(reports[0].Err);

  // The killed process's watcher adds nothing, and the manager starts anew.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Drain(manager).empty());
  EXPECT_FALSE(manager.Start(Config(TargetDesktop, true), kURL));
  // The record was not removed, so 2 counts the launch before the Stop and the one after it.
  EXPECT_EQ(launches().size(), 2u);
}

// The queue keeps the oldest eight and drops newer ones. Three rounds of three reports plus two
// make eleven, so the third stop and the last connecting and streaming are lost.
TEST_F(StreamManagerTest, ReportsBeyondEightAreDroppedWithoutBlocking) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  // Three start/stop rounds and one more start: eleven reports, no reader.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(manager.Start(Config(TargetDesktop, false), kURL));
    manager.Stop();
  }
  ASSERT_FALSE(manager.Start(Config(TargetDesktop, false), kURL));
  EXPECT_EQ(manager.StateCh().size(), 8u);
  EXPECT_EQ(Describe(Drain(manager)),
            (std::vector<std::string>{kConnecting, kStreaming, kStopped, kConnecting, kStreaming, kStopped,
                                      kConnecting, kStreaming}));
  // With reports lost, the queue no longer tells the present state; Running() does.
  EXPECT_TRUE(manager.Running());
}

TEST_F(StreamManagerTest, StopAndWaitReturnsOnceStopped) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  ASSERT_FALSE(manager.Start(Config(TargetDesktop, false), kURL));
  auto begin = std::chrono::steady_clock::now();
  manager.StopAndWait(30s);
  // Far less than the bound: it must not sit out the whole wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  EXPECT_FALSE(manager.Running());
  // On an idle manager, zero and negative waits return without a report, which is why the list
  // below holds a single stop.
  manager.StopAndWait(0s);
  manager.StopAndWait(-1s);
  EXPECT_EQ(Describe(Drain(manager)), (std::vector<std::string>{kConnecting, kStreaming, kStopped}));
}

TEST_F(StreamManagerTest, LogIsTruncatedAtEachLaunch) {
  {
    // Written by its bare name but read back through dir, so the test counts on dir being the
    // working directory.
    std::ofstream old("ffmpeg_error.log");
    old << "a much longer log of an earlier run, which must not survive\n";
  }
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  // The second text is shorter on purpose: without truncation the file would read "2nd", a line
  // break and then "t run" left over from the first.
  for (const char* text : {"first run\n", "2nd\n"}) {
    fake::ScopedEnv output("FAKE_FFMPEG_OUTPUT", text);
    ASSERT_FALSE(manager.Start(Config(TargetDesktop, false), kURL));
    manager.Stop();
    // Binary mode keeps Windows from translating line ends, so the comparison is byte for byte.
    std::ifstream log(dir / "ffmpeg_error.log", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), text);
  }
}

TEST_F(StreamManagerTest, UnopenableLogStillStreams) {
  // A folder in the log's place makes opening it for writing fail, whatever rights the test runs
  // with.
  std::filesystem::create_directory(dir / "ffmpeg_error.log");
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv output("FAKE_FFMPEG_OUTPUT", "lost\n");
  EXPECT_FALSE(manager.Start(Config(TargetDesktop, false), kURL));
  EXPECT_TRUE(manager.Running());
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "ffmpeg_error.log"));
}

// Here the first Start has not returned yet, so a check for a running stream alone would not be
// enough to keep the second one out.
TEST_F(StreamManagerTest, OverlappingStartIsExcluded) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto first =
      std::async(std::launch::async, [&] { return manager.Start(Config(TargetDesktop, false), kURL); });
  ASSERT_TRUE(fake::ReadPidFile(dir / "self.pid", 20s));  // the first is in its one-second wait
  EXPECT_FALSE(manager.Start(Config(TargetWindow, false), kURL));
  // Waits for the first Start to finish; the launches and reports checked below are complete only
  // after that.
  EXPECT_FALSE(first.get());
  EXPECT_EQ(launches(), std::vector<Args>{kDDAgrabX264});
  EXPECT_EQ(Describe(Drain(manager)), (std::vector<std::string>{kConnecting, kStreaming}));
}

TEST_F(StreamManagerTest, StopDuringFirstWaitMakesStartGiveUp) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto start =
      std::async(std::launch::async, [&] { return manager.Start(Config(TargetDesktop, true), kURL); });
  // Returns once the child has written its pid, which puts the Stop inside the look at the first
  // line.
  auto child = childPid();
  ASSERT_TRUE(child);
  manager.Stop();
  auto err = start.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), ffmpeg::StartCancelledMessage);
  EXPECT_TRUE(fake::ProcessGone(*child, 20s));
  EXPECT_FALSE(manager.Running());
  // Gives a wrongly launched fallback or a second stop report time to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(Describe(Drain(manager)), (std::vector<std::string>{kConnecting, kStopped}));
}

TEST_F(StreamManagerTest, StopDuringFallbackWaitPreventsTheFallback) {
  // NVENC dies at once; the Stop comes in the 1.5 s before the fallback.
  auto start =
      std::async(std::launch::async, [&] { return manager.Start(Config(TargetDesktop, true), kURL); });
  auto first = childPid();
  ASSERT_TRUE(first);
  // The Stop must come after the first process has ended, or it would be the case of the previous
  // test.
  ASSERT_TRUE(fake::ProcessGone(*first, 20s));
  manager.Stop();
  auto err = start.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), ffmpeg::StartCancelledMessage);
  // Longer than the 1.5 s wait, so a fallback that was merely delayed would be in the record by
  // now.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(launches(), std::vector<Args>{kDDAgrabNVENC});
  // That Stop found nothing running; Start closes with a plain stop report.
  EXPECT_EQ(Describe(Drain(manager)), (std::vector<std::string>{kConnecting, kStopped}));
  EXPECT_FALSE(manager.Running());
}

TEST_F(StreamManagerTest, UnexpectedExitCallsTheHookOnlyForAStreamThatDiesOnItsOwn) {
  std::promise<void> called;
  std::atomic<int> calls{0};
  manager.SetOnUnexpectedExit([&] {
    // A promise can be set only once and throws the second time, so later calls are just counted.
    if (calls.fetch_add(1) == 0) called.set_value();
  });

  // A start whose process dies at once is a failed start, not a lost stream.
  ASSERT_TRUE(manager.Start(Config(TargetWindow, false), kURL));
  // A stop is not unexpected either.
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  ASSERT_FALSE(manager.Start(Config(TargetWindow, false), kURL));
  manager.Stop();
  // The hook would be called from another thread, so a wrong call needs time to arrive before the
  // count is read.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 0);

  // Otherwise childPid() could return the pid of the run stopped above, and the kill below would
  // miss the new process.
  std::filesystem::remove(dir / "self.pid");
  ASSERT_FALSE(manager.Start(Config(TargetWindow, false), kURL));
  auto child = childPid();
  ASSERT_TRUE(child);
  Drain(manager);
  // Ends the process behind the manager's back, which is what sets this apart from a Stop.
  fake::KillOnly(*child);
  ASSERT_EQ(called.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(manager.Running());
  // A lost stream puts nothing in the queue; the hook is the notice of it.
  EXPECT_TRUE(Drain(manager).empty());

  // The hook may start the stream again: the manager is idle by then.
  EXPECT_FALSE(manager.Start(Config(TargetWindow, false), kURL));
  EXPECT_TRUE(manager.Running());
}

// A launch that ends is seen at once, however long the look it is in.
TEST_F(StreamManagerTest, ALaunchThatEndsIsNotWaitedOut) {
  // With looks of ten minutes and no waits between launches, Start can return within the 60 s
  // below only by noticing that each process has ended.
  ffmpeg::StreamManager slow{ffmpeg::WindowsArgs, ffmpeg::StartTiming{600s, 0ms, 0ms, 600s, 600s}};
  auto start = std::async(std::launch::async, [&] { return slow.Start(Config(TargetDesktop, true), kURL); });
  if (start.wait_for(60s) != std::future_status::ready) {
    slow.Stop();  // ends the look, so the failure does not wait ten minutes more
    FAIL() << "Start waited out a look after its FFmpeg ended";
  }
  auto err = start.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), kDiedError);
  EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabNVENC, kGDIGrabX264}));
  EXPECT_EQ(Describe(Drain(slow)), (std::vector<std::string>{kConnecting, kDiedReport}));
}

// A stream whose first line failed restarts on the fallback that worked; when
// that fails too, or the stream is another, the full sequence runs again.
TEST_F(StreamManagerTest, ARestartBeginsFromTheFallbackThatWorked) {
  // The ddagrab lines contain this argument and die; the gdigrab line does not and lives.
  fake::ScopedEnv exitIf("FAKE_FFMPEG_EXIT_IF_ARG", "-filter_complex");
  // Stop and Drain run after a failed start too, which does no harm: an idle Stop reports nothing,
  // and Drain leaves the queue empty for the next round.
  auto startAndStop = [&](capture::TargetMode mode, bool nvenc) {
    std::filesystem::remove(record);
    auto err = manager.Start(Config(mode, nvenc), kURL);
    manager.Stop();
    Drain(manager);
    return err;
  };

  EXPECT_FALSE(startAndStop(TargetDesktop, false));
  EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabX264, kGDIGrabX264}));
  EXPECT_FALSE(startAndStop(TargetDesktop, false));
  EXPECT_EQ(launches(), (std::vector<Args>{kGDIGrabX264}));

  // Another stream (here NVENC asked for) does not inherit it, and replaces it.
  EXPECT_FALSE(startAndStop(TargetDesktop, true));
  EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabNVENC, kGDIGrabX264}));
  EXPECT_FALSE(startAndStop(TargetDesktop, false));
  EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabX264, kGDIGrabX264}));

  // The remembered line failing forgets it: that start fails on its own line,
  // the next runs the whole sequence.
  {
    // Every line contains -f, so even the remembered one dies. The outer value returns at the end
    // of this block.
    fake::ScopedEnv every("FAKE_FFMPEG_EXIT_IF_ARG", "-f");
    EXPECT_TRUE(startAndStop(TargetDesktop, false));
    EXPECT_EQ(launches(), (std::vector<Args>{kGDIGrabX264}));
  }
  EXPECT_FALSE(startAndStop(TargetDesktop, false));
  EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabX264, kGDIGrabX264}));
}

// A desktop-duplication line that failed at its device is not tried again in
// this run, for any stream: each try shows the ingest a publish that ends.
// Any other failure of that line leaves the next stream its full sequence.
TEST_F(StreamManagerTest, NoDesktopDuplicationAgainOnceItsDeviceFailed) {
  struct Case {
    const char* name;
    const char* ddagrabSays;  // as FFmpeg 7.1 under Wine, and another cause
    // Whether later desktop streams must leave ddagrab out.
    bool skipped;
  };
  // In all three cases the same argument makes the line die, so only the text FFmpeg printed can
  // tell a failed device from another cause.
  const Case cases[] = {
      {"no device", "[Parsed_ddagrab_0 @ 000001f0c2a4e3c0] Failed to create D3D11VA device.\r\n", true},
      {"filter graph refused",
       "Impossible to convert between the formats supported by the filter 'Parsed_ddagrab_0' and the filter "
       "'auto_scale_0'\r\n",
       false},
      {"no such filter", "[AVFilterGraph @ 0000000000cb32c0] No such filter: 'ddagrab'\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager of its own for each case, since the device failure is remembered by the manager
    // and would spoil the cases after it.
    ffmpeg::StreamManager m{ffmpeg::WindowsArgs, ffmpeg::StartTiming{1000ms, 1ms, 1ms, 1000ms, 1000ms}};
    fake::ScopedEnv exitIf("FAKE_FFMPEG_EXIT_IF_ARG", "-filter_complex");
    fake::ScopedEnv says("FAKE_FFMPEG_EXIT_OUTPUT", c.ddagrabSays);
    auto startAndStop = [&](bool nvenc, const std::string& url) {
      std::filesystem::remove(record);
      auto err = m.Start(Config(TargetDesktop, nvenc), url);
      m.Stop();
      Drain(m);
      return err;
    };
    EXPECT_FALSE(startAndStop(false, kURL));
    EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabX264, kGDIGrabX264}));

    // Another stream: NVENC asked for, then another address.
    EXPECT_FALSE(startAndStop(true, kURL));
    if (c.skipped) {
      EXPECT_EQ(launches(), std::vector<Args>{kGDIGrabX264});
    } else {
      EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabNVENC, kGDIGrabX264}));
    }
    const std::string otherURL = "rtmp://127.0.0.1/live/other-key";
    // The address is the last argument, so replacing it gives the same line for the other stream.
    Args gdigrabOther = kGDIGrabX264;
    gdigrabOther.back() = otherURL;
    EXPECT_FALSE(startAndStop(false, otherURL));
    // Argument 1 names the capture: "gdigrab" after -f, or the ddagrab filter after
    // -filter_complex. When skipped, the first and last launch are the same one.
    EXPECT_EQ(launches().front()[1], c.skipped ? "gdigrab" : kDDAgrabX264[1]);
    EXPECT_EQ(launches().back(), gdigrabOther);

    // Other targets keep their own lines.
    std::filesystem::remove(record);
    {
      fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
      fake::ScopedEnv noExit("FAKE_FFMPEG_EXIT_IF_ARG", std::nullopt);
      // The failed device rules out ddagrab, not NVENC, so the camera still gets its NVENC line.
      EXPECT_FALSE(m.Start(Config(TargetCamera, true), kURL));
      EXPECT_EQ(launches(), std::vector<Args>{kCameraNVENC});
      m.Stop();
      Drain(m);
    }
  }
}

// The line taken instead fails like any other: reported at once, no
// fallback of its own.
TEST_F(StreamManagerTest, TheLineTakenForAFailedDeviceFailsWithoutAFallback) {
  ffmpeg::StreamManager m{ffmpeg::WindowsArgs, ffmpeg::StartTiming{1000ms, 1ms, 1ms, 1000ms, 1000ms}};
  {
    fake::ScopedEnv exitIf("FAKE_FFMPEG_EXIT_IF_ARG", "-filter_complex");
    fake::ScopedEnv says("FAKE_FFMPEG_EXIT_OUTPUT", "Failed to create D3D11VA device.\n");
    // Teaches m that the device fails. The variables end with this block, and without them the
    // fake dies on any line.
    ASSERT_FALSE(m.Start(Config(TargetDesktop, true), kURL));
    m.Stop();
    Drain(m);
  }
  std::filesystem::remove(record);
  auto err = m.Start(Config(TargetDesktop, false), kURL);  // every line dies now
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), kDiedError);
  EXPECT_EQ(launches(), std::vector<Args>{kGDIGrabX264});
  EXPECT_EQ(Describe(Drain(m)), (std::vector<std::string>{kConnecting, kDiedReport}));
}

// A first line that runs past the first look without publishing and then
// fails (desktop duplication setting up its device) still gets its fallback;
// one that publishes is not watched past the look.
TEST_F(StreamManagerTest, AFirstLineThatFailsBeforePublishingFallsBack) {
  // The last value is the long watch for a first line that has not published yet; the looks are
  // just 200 ms.
  ffmpeg::StreamManager m{ffmpeg::WindowsArgs, ffmpeg::StartTiming{200ms, 0ms, 0ms, 200ms, 600s}};
  {
    fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
    // The first line outlives its 200 ms look and dies at 1500 ms, inside the long watch. The
    // fallback gets a short look only, so Start succeeds before that one's time is up.
    fake::ScopedEnv after("FAKE_FFMPEG_EXIT_AFTER", "1500");
    EXPECT_FALSE(m.Start(Config(TargetDesktop, false), kURL));
    EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabX264, kGDIGrabX264}));
    EXPECT_EQ(Describe(Drain(m)), (std::vector<std::string>{kConnecting, kStreaming}));
    m.Stop();
    Drain(m);
  }
  std::filesystem::remove(record);
  {
    // The manager above remembers gdigrab for this very stream and would begin with it, so a new
    // one is needed to see ddagrab first.
    ffmpeg::StreamManager fresh{ffmpeg::WindowsArgs, ffmpeg::StartTiming{200ms, 0ms, 0ms, 200ms, 600s}};
    fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
    // Makes the fake count as publishing; otherwise Start would stay in the 600 s watch and run
    // into the 60 s limit below.
    fake::ScopedEnv live("FAKE_FFMPEG_LIVE", "50");
    auto start = std::async(std::launch::async, [&] { return fresh.Start(Config(TargetDesktop, false), kURL); });
    if (start.wait_for(60s) != std::future_status::ready) {
      fresh.Stop();
      FAIL() << "a line that published was watched on";
    }
    EXPECT_FALSE(start.get());
    EXPECT_EQ(launches(), (std::vector<Args>{kDDAgrabX264}));
    fresh.Stop();
  }
}
