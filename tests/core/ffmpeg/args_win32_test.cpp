// The Windows arguments: BuildArgs, except that a monitor of an odd size is
// padded to even, which x264's yuv420p needs.

#include <gtest/gtest.h>

#include "capture/command_line.h"
#include "core/ffmpeg/stream_manager_fixture.h"
#include "ffmpeg/args.h"

using Args = std::vector<std::string>;

TEST(PlatformArgs, MonitorsKeepTheLineUnlessTheirSizeIsOdd) {
  capture::Params p = capture::DefaultParams("key-123", kURL);
  p.Encoder = capture::EncoderX264;
  // The numbers are x, y, width and height; a negative x places the monitor left of the origin.
  // Both sizes are even, so the line must equal BuildArgs exactly.
  p.Target = {capture::TargetMonitor, "", -1280, 0, 1280, 1024};
  EXPECT_EQ(ffmpeg::PlatformArgs(p).Args, capture::BuildArgs(p));

  // One odd side is enough. The grab keeps its 1279x1024, and the filter rounds up: ceil(1279/2)*2
  // = 1280, while 1024 stays. The filter also sets yuv420p, so no separate -pix_fmt is expected.
  p.Target.MonitorW = 1279;
  const auto got = ffmpeg::PlatformArgs(p);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Args, (Args{"-f",          "gdigrab",
                            "-framerate",  "10",
                            "-offset_x",   "-1280",
                            "-offset_y",   "0",
                            "-video_size", "1279x1024",
                            "-i",          "desktop",
                            "-vf",         "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p",
                            "-c:v",        "libx264",
                            "-preset",     "ultrafast",
                            "-tune",       "zerolatency",
                            "-b:v",        "1000k",
                            "-g",          "20",
                            "-f",          "flv",
                            kURL}));
}

// The default parameters are passed on untouched, and the result must match BuildArgs with no
// padding filter added.
TEST(PlatformArgs, DesktopDuplicationIsNeverChanged) {
  capture::Params p = capture::DefaultParams("key-123", kURL);
  EXPECT_EQ(ffmpeg::PlatformArgs(p).Args, capture::BuildArgs(p));
}
