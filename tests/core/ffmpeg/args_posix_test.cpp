// The Linux arguments: the Windows line with an X11 or V4L2 input, and the
// launch failures that keep a missing window from becoming a screen grab.

#include <gtest/gtest.h>

#include "capture/command_line.h"
#include "core/ffmpeg/stream_manager_fixture.h"
#include "ffmpeg/args.h"

using Args = std::vector<std::string>;
using capture::Line;

namespace {

capture::Params ParamsFor(capture::TargetMode mode, capture::Method method, capture::Encoder encoder) {
  capture::Params p = capture::DefaultParams("key-123", kURL);
  p.Method = method;
  p.Encoder = encoder;
  p.Target.Mode = mode;
  if (mode == capture::TargetMonitor) p.Target = {capture::TargetMonitor, "", 1920, 40, 1280, 720};
  if (mode == capture::TargetCamera) p.Target.WindowTitle = "Integrated Camera: Integrated C (/dev/video3)";
  return p;
}

// A server no test machine runs: connecting fails, so no window is found and
// no desktop size is known (a test display that answered could be of any size).
constexpr const char* kNoServer = ":98765";

}  // namespace

// Everything after the input is the Windows line's, byte for byte (the
// desktop's that of the gdigrab line).
TEST(PlatformArgs, KeepsTheWindowsLineAfterTheInput) {
  fake::ScopedEnv display("DISPLAY", kNoServer);
  struct Case {
    capture::TargetMode mode;
    capture::Method method;
    capture::Encoder encoder;
    Args input;
  };
  const std::vector<Case> cases = {
      {capture::TargetDesktop,
       capture::MethodDDAgrab,
       capture::EncoderNVENC,
       {"-f", "x11grab", "-framerate", "10", "-i", kNoServer}},
      {capture::TargetDesktop,
       capture::MethodDDAgrab,
       capture::EncoderX264,
       {"-f", "x11grab", "-framerate", "10", "-i", kNoServer}},
      {capture::TargetDesktop,
       capture::MethodGDIGrab,
       capture::EncoderNVENC,
       {"-f", "x11grab", "-framerate", "10", "-i", kNoServer}},
      {capture::TargetDesktop,
       capture::MethodGDIGrab,
       capture::EncoderX264,
       {"-f", "x11grab", "-framerate", "10", "-i", kNoServer}},
      {capture::TargetMonitor,
       capture::MethodGDIGrab,
       capture::EncoderNVENC,
       {"-f", "x11grab", "-framerate", "10", "-video_size", "1280x720", "-i", std::string(kNoServer) + "+1920,40"}},
      {capture::TargetMonitor,
       capture::MethodGDIGrab,
       capture::EncoderX264,
       {"-f", "x11grab", "-framerate", "10", "-video_size", "1280x720", "-i", std::string(kNoServer) + "+1920,40"}},
      {capture::TargetCamera,
       capture::MethodGDIGrab,
       capture::EncoderNVENC,
       {"-f", "v4l2", "-framerate", "10", "-i", "/dev/video3"}},
      {capture::TargetCamera,
       capture::MethodGDIGrab,
       capture::EncoderX264,
       {"-f", "v4l2", "-framerate", "10", "-i", "/dev/video3"}},
  };
  for (const auto& c : cases) {
    const capture::Params p = ParamsFor(c.mode, c.method, c.encoder);
    SCOPED_TRACE(static_cast<int>(capture::ChooseLine(p)));
    const auto got = ffmpeg::PlatformArgs(p);
    ASSERT_FALSE(got.Err) << got.Err->message();
    // Both desktop methods grab the X screen into memory, as gdigrab does.
    capture::Params windowsParams = p;
    if (c.mode == capture::TargetDesktop) windowsParams.Method = capture::MethodGDIGrab;
    const Args windows = capture::BuildArgs(windowsParams);
    const auto windowsInput = capture::WindowsInput(capture::ChooseLine(windowsParams), windowsParams).size();
    Args expected = c.input;
    expected.insert(expected.end(), windows.begin() + static_cast<std::ptrdiff_t>(windowsInput),
                    windows.end());
    EXPECT_EQ(got.Args, expected);
    EXPECT_EQ(got.Args.back(), kURL);
  }
}

TEST(PlatformArgs, DesktopLineInFull) {
  fake::ScopedEnv display("DISPLAY", kNoServer);
  const auto got =
      ffmpeg::PlatformArgs(ParamsFor(capture::TargetDesktop, capture::MethodDDAgrab, capture::EncoderX264));
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Args,
            (Args{"-f",      "x11grab",  "-framerate", "10",      "-i",        kNoServer,  "-c:v",
                  "libx264", "-pix_fmt", "yuv420p",    "-preset", "ultrafast", "-tune", "zerolatency",
                  "-b:v",    "1000k",    "-g",         "20",      "-f",        "flv",   kURL}));
}

// x264 refuses frames of an odd size in yuv420p: such a monitor is padded.
TEST(PlatformArgs, AnOddMonitorIsPaddedToEven) {
  fake::ScopedEnv display("DISPLAY", kNoServer);
  capture::Params p = ParamsFor(capture::TargetMonitor, capture::MethodGDIGrab, capture::EncoderX264);
  p.Target.MonitorW = 1279;
  p.Target.MonitorH = 719;
  const auto got = ffmpeg::PlatformArgs(p);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Args, (Args{"-f", "x11grab", "-framerate", "10", "-video_size", "1279x719", "-i",
                            std::string(kNoServer) + "+1920,40", "-vf",
                            "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p", "-c:v", "libx264", "-preset",
                            "ultrafast", "-tune", "zerolatency", "-b:v", "1000k", "-g", "20", "-f", "flv", kURL}));
}

TEST(PlatformArgs, ScreenCaptureWithoutDisplayFails) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    fake::ScopedEnv display("DISPLAY", value);
    for (auto mode : {capture::TargetDesktop, capture::TargetMonitor, capture::TargetWindow}) {
      SCOPED_TRACE(mode);
      const auto got = ffmpeg::PlatformArgs(ParamsFor(mode, capture::MethodDDAgrab, capture::EncoderX264));
      ASSERT_TRUE(got.Err);
      EXPECT_NE(got.Err->message().find("DISPLAY"), std::string::npos);
      EXPECT_TRUE(got.Args.empty());
    }
    // A camera needs no X server.
    const auto camera =
        ffmpeg::PlatformArgs(ParamsFor(capture::TargetCamera, capture::MethodGDIGrab, capture::EncoderX264));
    EXPECT_FALSE(camera.Err);
  }
}

TEST(PlatformArgs, MissingWindowFailsWithItsTitle) {
  fake::ScopedEnv display("DISPLAY", kNoServer);
  capture::Params p = ParamsFor(capture::TargetWindow, capture::MethodGDIGrab, capture::EncoderNVENC);
  p.Target.WindowTitle = "メモ帳 \"a b\"";
  const auto got = ffmpeg::PlatformArgs(p);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->message(), "ウィンドウ「メモ帳 \"a b\"」が見つかりません");
  EXPECT_TRUE(got.Args.empty());
}

// The manager with the Linux step: a window that is not there fails that
// launch before any FFmpeg runs, like a program that cannot be started.
class PlatformStreamTest : public StreamManagerTest {
 protected:
  ffmpeg::StreamManager platformManager;
};

TEST_F(PlatformStreamTest, MissingWindowFailsTheLaunchAndRunsNothing) {
  fake::ScopedEnv display("DISPLAY", kNoServer);
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  for (bool nvenc : {false, true}) {
    SCOPED_TRACE(nvenc);
    auto err = platformManager.Start(Config(capture::TargetWindow, nvenc), kURL);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "ffmpeg起動失敗: ウィンドウ「メモ帳 \"a b\"」が見つかりません");
    EXPECT_EQ(Describe(Drain(platformManager)),
              (std::vector<std::string>{"接続中", "停止中:ウィンドウ「メモ帳 \"a b\"」が見つかりません"}));
    EXPECT_FALSE(platformManager.Running());
  }
  EXPECT_TRUE(launches().empty());
}

// With no NVIDIA encoder the first line dies and libx264 takes over, still
// grabbing the same display.
TEST_F(PlatformStreamTest, NvencFallbackKeepsTheX11Input) {
  fake::ScopedEnv display("DISPLAY", kNoServer);
  fake::ScopedEnv exitIf("FAKE_FFMPEG_EXIT_IF_ARG", "h264_nvenc");
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "exit");
  ASSERT_FALSE(platformManager.Start(Config(capture::TargetDesktop, true), kURL));
  const auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  const Args input = {"-f", "x11grab", "-framerate", "10", "-i", kNoServer};
  EXPECT_TRUE(std::equal(input.begin(), input.end(), l[0].begin()));
  EXPECT_EQ(l[0][7], "h264_nvenc");
  EXPECT_EQ(l[1], (Args{"-f",      "x11grab",  "-framerate", "10",      "-i",        kNoServer, "-c:v",
                        "libx264", "-pix_fmt", "yuv420p",    "-preset", "ultrafast", "-tune", "zerolatency",
                        "-b:v",    "1000k",    "-g",         "20",      "-f",        "flv",   kURL}));
  EXPECT_EQ(Describe(Drain(platformManager)), (std::vector<std::string>{"接続中", "配信中"}));
}
