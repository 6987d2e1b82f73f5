/*
 * Pins the ffmpeg argument lists that capture::BuildArgs and its building blocks produce,
 * comparing them item by item without starting ffmpeg. The lists in lineCases() are the reference,
 * and several tests vary the key, the size or the sound and check how far the result may move from
 * them. Where the steps are called one by one, ChooseLine turns Params into a Line, WindowsInput
 * or LinuxInput gives the input, and Assemble adds filter, encoder and output behind it. Many
 * checks use fixed positions, so an argument inserted early in a line shifts the indexes they rely
 * on.
 */
#include "capture/capture.h"
#include "capture/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace capture {
namespace {

using Args = std::vector<std::string>;

const std::string kURL = "rtmp://ingest.test/live/key-1";

// Starts from DefaultParams, so a change to its defaults, such as 10 frames a second or 1000k,
// shows up in the expected lists below.
Params base(TargetMode mode, Method method, Encoder encoder) {
  Params p = DefaultParams("key-1", kURL);
  p.Target.Mode = mode;
  p.Method = method;
  p.Encoder = encoder;
  return p;
}

struct LineCase {
  const char* name;
  Params params;
  Args expected;
};

// The cases come in encoder pairs, NVENC first and x264 second. LinesHaveTheDocumentedLengths
// matches them to its sizes by position, so their order matters.
std::vector<LineCase> lineCases() {
  Params window = base(TargetWindow, MethodGDIGrab, EncoderNVENC);
  // Japanese text, spaces, quotes and a trailing backslash are what a shell or command-line parser
  // would treat specially. The title must still come out as one item with only "title=" in front,
  // neither quoted nor escaped.
  window.Target.WindowTitle = "メモ帳 - \"a b\"\\";
  Params windowX264 = window;
  windowX264.Encoder = EncoderX264;

  Params monitor = base(TargetMonitor, MethodGDIGrab, EncoderNVENC);
  monitor.Target.MonitorX = -1920;
  monitor.Target.MonitorY = 0;
  monitor.Target.MonitorW = 1920;
  monitor.Target.MonitorH = 1080;
  Params monitorX264 = monitor;
  monitorX264.Encoder = EncoderX264;

  Params camera = base(TargetCamera, MethodGDIGrab, EncoderNVENC);
  camera.Target.WindowTitle = "HD Webcam (USB) カメラ";
  // A rate other than the default 10 shows both places it reaches in a camera line: "fps=30" in
  // the filter, and 30 * 2 = 60 after "-g".
  camera.FPS = 30;
  Params cameraX264 = camera;
  cameraX264.Encoder = EncoderX264;

  return {
      {"DDAgrabNVENC", base(TargetDesktop, MethodDDAgrab, EncoderNVENC),
       {"-filter_complex", "ddagrab=output_idx=0:framerate=10", "-c:v", "h264_nvenc", "-preset", "p1", "-tune",
        "ll", "-rc", "cbr", "-b:v", "1000k", "-g", "20", "-bf", "0", "-f", "flv", kURL}},
      {"DDAgrabX264", base(TargetDesktop, MethodDDAgrab, EncoderX264),
       {"-filter_complex", "ddagrab=output_idx=0:framerate=10,hwdownload,format=bgra", "-c:v", "libx264",
        "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "1000k", "-g", "20", "-f",
        "flv", kURL}},
      {"GDIGrabNVENC", base(TargetDesktop, MethodGDIGrab, EncoderNVENC),
       {"-f", "gdigrab", "-framerate", "10", "-i", "desktop", "-c:v", "h264_nvenc", "-pix_fmt", "yuv420p",
        "-preset", "p1", "-tune", "ll", "-rc", "cbr", "-b:v", "1000k", "-g", "20", "-bf", "0", "-f", "flv",
        kURL}},
      {"GDIGrabX264", base(TargetDesktop, MethodGDIGrab, EncoderX264),
       {"-f", "gdigrab", "-framerate", "10", "-i", "desktop", "-c:v", "libx264", "-pix_fmt", "yuv420p",
        "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "1000k", "-g", "20", "-f", "flv", kURL}},
      {"WindowNVENC", window,
       {"-f", "gdigrab", "-framerate", "10", "-i", "title=メモ帳 - \"a b\"\\", "-vf",
        "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p", "-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll",
        "-rc", "cbr", "-b:v", "1000k", "-g", "20", "-bf", "0", "-f", "flv", kURL}},
      {"WindowX264", windowX264,
       {"-f", "gdigrab", "-framerate", "10", "-i", "title=メモ帳 - \"a b\"\\", "-vf",
        "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
        "zerolatency", "-b:v", "1000k", "-g", "20", "-f", "flv", kURL}},
      {"MonitorNVENC", monitor,
       {"-f", "gdigrab", "-framerate", "10", "-offset_x", "-1920", "-offset_y", "0", "-video_size",
        "1920x1080", "-i", "desktop", "-c:v", "h264_nvenc", "-pix_fmt", "yuv420p", "-preset", "p1", "-tune",
        "ll", "-rc", "cbr", "-b:v", "1000k", "-g", "20", "-bf", "0", "-f", "flv", kURL}},
      {"MonitorX264", monitorX264,
       {"-f", "gdigrab", "-framerate", "10", "-offset_x", "-1920", "-offset_y", "0", "-video_size",
        "1920x1080", "-i", "desktop", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast",
        "-tune", "zerolatency", "-b:v", "1000k", "-g", "20", "-f", "flv", kURL}},
      {"CameraNVENC", camera,
       {"-f", "dshow", "-i", "video=HD Webcam (USB) カメラ", "-vf",
        "fps=30,pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p", "-c:v", "h264_nvenc", "-preset", "p1", "-tune",
        "ll", "-rc", "cbr", "-b:v", "1000k", "-g", "60", "-bf", "0", "-f", "flv", kURL}},
      {"CameraX264", cameraX264,
       {"-f", "dshow", "-i", "video=HD Webcam (USB) カメラ", "-vf",
        "fps=30,pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
        "-tune", "zerolatency", "-b:v", "1000k", "-g", "60", "-f", "flv", kURL}},
  };
}

TEST(BuildArgs, TheTenLinesArgumentForArgument) {
  for (const LineCase& c : lineCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildArgs(c.params), c.expected);
  }
}

TEST(BuildArgs, LinesHaveTheDocumentedLengths) {
  // Sizes stand in lineCases() order, so a new case needs its size at the same index. Within a
  // pair the encoder makes the difference: NVENC adds "-rc cbr -bf 0", four items, which gives 25
  // against 21 for gdigrab. With ddagrab only x264 has "-pix_fmt yuv420p", so the gap shrinks to
  // 19 against 17.
  const std::vector<size_t> sizes = {19, 17, 25, 21, 25, 21, 31, 27, 23, 19};
  const auto cases = lineCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(BuildArgs(cases[i].params).size(), sizes[i]);
  }
}

// Which line a combination selects, identified by its distinguishing arguments.
struct DispatchCase {
  // Plain integers rather than the enums, so rows can hold numbers without an enumerator, such as
  // method 7 or encoder -1; the loop casts them back.
  std::int64_t mode, method, encoder;
  // Partly a label: "ddagrab" and "gdigrab" occur in the line itself, while "monitor", "window"
  // and "camera" only pick the branch below that checks a telling argument.
  const char* input;    // argument 1 or 3 that names the source
  const char* encoder_name;
};

TEST(BuildArgs, DispatchOverEveryCombinationIncludingUnknownValues) {
  // For the desktop, an unknown method or encoder drops to gdigrab with libx264 even when the
  // other value is valid: method 7 with NVENC still gives libx264. Monitor, window and camera
  // ignore the method, so there EncoderNVENC gives h264_nvenc and the unknown encoders 2, 5 and -1
  // give libx264.
  const std::vector<DispatchCase> cases = {
      {TargetDesktop, MethodDDAgrab, EncoderNVENC, "ddagrab", "h264_nvenc"},
      {TargetDesktop, MethodDDAgrab, EncoderX264, "ddagrab", "libx264"},
      {TargetDesktop, MethodGDIGrab, EncoderNVENC, "gdigrab", "h264_nvenc"},
      {TargetDesktop, MethodGDIGrab, EncoderX264, "gdigrab", "libx264"},
      {TargetDesktop, MethodDDAgrab, 2, "gdigrab", "libx264"},  // unknown encoder: not ddagrab
      {TargetDesktop, MethodDDAgrab, 5, "gdigrab", "libx264"},
      {TargetDesktop, 7, EncoderNVENC, "gdigrab", "libx264"},  // unknown method
      {TargetDesktop, -1, EncoderX264, "gdigrab", "libx264"},
      {7, MethodDDAgrab, EncoderNVENC, "ddagrab", "h264_nvenc"},  // unknown mode is the desktop
      {-3, MethodGDIGrab, EncoderX264, "gdigrab", "libx264"},
      {TargetMonitor, MethodDDAgrab, EncoderNVENC, "monitor", "h264_nvenc"},  // method ignored
      {TargetMonitor, MethodGDIGrab, 2, "monitor", "libx264"},
      {TargetWindow, MethodDDAgrab, EncoderNVENC, "window", "h264_nvenc"},
      {TargetWindow, MethodGDIGrab, 5, "window", "libx264"},
      {TargetCamera, MethodDDAgrab, EncoderNVENC, "camera", "h264_nvenc"},
      {TargetCamera, 9, -1, "camera", "libx264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode=" << c.mode << " method=" << c.method << " encoder=" << c.encoder);
    Params p = DefaultParams("k", kURL);
    p.Target.Mode = static_cast<TargetMode>(c.mode);
    p.Target.WindowTitle = "T";
    p.Method = static_cast<Method>(c.method);
    p.Encoder = static_cast<Encoder>(c.encoder);
    const Args args = BuildArgs(p);
    const std::string input = c.input;
    if (input == "ddagrab") {
      // Only the start is compared because the x264 variant continues with
      // ",hwdownload,format=bgra", which brings the frames out of GPU memory for the software
      // encoder.
      EXPECT_TRUE(args[1].starts_with("ddagrab=output_idx=0:framerate=10")) << args[1];
    } else if (input == "gdigrab") {
      EXPECT_EQ(args[1], "gdigrab");
      EXPECT_EQ(args[5], "desktop");
    } else if (input == "monitor") {
      EXPECT_EQ(args[4], "-offset_x");
    } else if (input == "window") {
      EXPECT_EQ(args[5], "title=T");
    } else {
      EXPECT_EQ(args[3], "video=T");
    }
    EXPECT_NE(std::find(args.begin(), args.end(), std::string(c.encoder_name)), args.end());
    EXPECT_EQ(args.back(), kURL);
  }
}

// The key-frame interval is twice the frame rate, and neither is clamped: 30 gives 60, 0 gives 0
// and -5 gives -10.
TEST(BuildArgs, FrameRateAndGopFollowFPS) {
  struct Case {
    std::int64_t fps;
    const char* rate;
    const char* gop;
  };
  for (const Case c : {Case{0, "0", "0"}, Case{30, "30", "60"}, Case{-5, "-5", "-10"}}) {
    SCOPED_TRACE(c.fps);
    Params p = base(TargetDesktop, MethodGDIGrab, EncoderX264);
    p.FPS = c.fps;
    Args args = BuildArgs(p);
    EXPECT_EQ(args[3], c.rate);
    EXPECT_EQ(args[17], c.gop);

    p.Method = MethodDDAgrab;
    args = BuildArgs(p);
    EXPECT_EQ(args[1], std::string("ddagrab=output_idx=0:framerate=") + c.rate + ",hwdownload,format=bgra");
    EXPECT_EQ(args[13], c.gop);

    p.Target.Mode = TargetCamera;
    args = BuildArgs(p);
    EXPECT_EQ(args[5], std::string("fps=") + c.rate + ",pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p");
  }
}

TEST(BuildArgs, TitlesAndCameraNamesStayOneArgumentUnchanged) {
  // The names probe what splitting or escaping would damage: repeated spaces, quotes, backslashes,
  // non-ASCII text and shell characters. The empty one still yields a bare "title=" or "video="
  // instead of dropping the argument, which would shift the rest.
  for (const std::string name : {"a b  c", "say \"hi\"", "C:\\path\\", "日本語のウィンドウ", "", "x=y:z;&|$(rm)"}) {
    SCOPED_TRACE(name);
    Params p = base(TargetWindow, MethodGDIGrab, EncoderX264);
    p.Target.WindowTitle = name;
    Args args = BuildArgs(p);
    ASSERT_EQ(args.size(), 21u);
    EXPECT_EQ(args[5], "title=" + name);

    p.Target.Mode = TargetCamera;
    args = BuildArgs(p);
    ASSERT_EQ(args.size(), 19u);
    EXPECT_EQ(args[3], "video=" + name);
  }
}

TEST(BuildArgs, KeyWidthAndHeightDoNotChangeTheLine) {
  for (const auto& c : lineCases()) {
    SCOPED_TRACE(c.name);
    Params p = c.params;
    // The key reaches the line only as part of RTMPUrl, so changing StreamKey alone must leave the
    // address as it was. The odd and negative sizes must not bring in padding either.
    p.StreamKey = "other";
    p.Width = 7;
    p.Height = -3;
    EXPECT_EQ(BuildArgs(p), c.expected);
  }
}

TEST(BuildArgs, BitrateAndAddressAreVerbatim) {
  Params p = base(TargetDesktop, MethodDDAgrab, EncoderNVENC);
  // An empty bitrate keeps its slot after "-b:v". Without it ffmpeg would take the following "-g"
  // as the bitrate.
  p.Bitrate = "";
  p.RTMPUrl = "rtmp://h:1935/live/k&x=\"1\"";
  const Args args = BuildArgs(p);
  EXPECT_EQ(args[11], "");
  EXPECT_EQ(args[18], p.RTMPUrl);
}

TEST(BuildArgs, EveryCallReturnsAnIndependentList) {
  const Params p = base(TargetMonitor, MethodGDIGrab, EncoderX264);
  Args first = BuildArgs(p);
  const Args second = BuildArgs(p);
  EXPECT_EQ(first, second);
  first[0] = "changed";
  first.push_back("extra");
  EXPECT_EQ(BuildArgs(p), second);
  EXPECT_EQ(second[0], "-f");
}

TEST(DefaultParams, FillsTheFixedValues) {
  const Params p = DefaultParams("my key", "rtmp://x/live/my key");
  EXPECT_EQ(p.StreamKey, "my key");
  EXPECT_EQ(p.FPS, 10);
  EXPECT_EQ(p.Width, 1920);
  EXPECT_EQ(p.Height, 1080);
  EXPECT_EQ(p.Bitrate, "1000k");
  EXPECT_EQ(p.RTMPUrl, "rtmp://x/live/my key");
  EXPECT_EQ(p.Method, MethodDDAgrab);
  EXPECT_EQ(p.Encoder, EncoderNVENC);
  EXPECT_EQ(p.Target, Target{});
  EXPECT_EQ(static_cast<std::int64_t>(TargetCamera), 3);
  EXPECT_EQ(static_cast<std::int64_t>(MethodGDIGrab), 1);
  EXPECT_EQ(static_cast<std::int64_t>(EncoderX264), 1);
}

}  // namespace
}  // namespace capture

namespace capture {
namespace {

// A desktop or monitor of an odd size pads like a window; the rest of the
// line stays the same, and a desktop-duplication line is never touched.
TEST(Assemble, OddDesktopsAndMonitorsArePaddedToEven) {
  const std::string pad = "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
  for (Line line : {Line::GDIGrabNVENC, Line::GDIGrabX264, Line::MonitorNVENC, Line::MonitorX264,
                    Line::DDAgrabNVENC, Line::DDAgrabX264}) {
    SCOPED_TRACE(static_cast<int>(line));
    Params p = DefaultParams("k", kURL);
    // 1279 is the odd side: ceil(1279/2)*2 gives 1280, while 720 stays 720. Even sides are needed
    // because yuv420p halves the colour planes in both directions. Both Assemble calls get this
    // same target; what differs is the oddFrames argument.
    p.Target = Target{TargetMonitor, "", 0, 0, 1279, 720};
    const Args input = WindowsInput(line, p);
    const Args plain = Assemble(line, input, p);
    const Args padded = Assemble(line, input, p, /*oddFrames=*/true);
    if (line == Line::DDAgrabNVENC || line == Line::DDAgrabX264) {
      EXPECT_EQ(padded, plain);
      continue;
    }
    // The filter right after the input; it converts the pixels, so the
    // encoder's own -pix_fmt goes.
    Args expected = input;
    expected.insert(expected.end(), {"-vf", pad});
    // Copies what follows the input but drops "-pix_fmt" with its value: the inner step moves onto
    // the value, the loop's own step past it. So "-c:v libx264 -pix_fmt yuv420p -preset" becomes
    // "-c:v libx264 -preset" behind the new "-vf" pair, and the line keeps its length.
    for (auto it = plain.begin() + static_cast<std::ptrdiff_t>(input.size()); it != plain.end(); ++it) {
      if (*it == "-pix_fmt") {
        ++it;
        continue;
      }
      expected.push_back(*it);
    }
    EXPECT_EQ(padded, expected);
  }
}

TEST(OddFrames, EitherSideOdd) {
  struct Case {
    std::int64_t w, h;
    bool odd;
  };
  // One odd side is enough. 0x0 counts as even, so a size that was left at zero does not ask for
  // padding.
  for (const Case& c : {Case{1920, 1080, false}, Case{1279, 720, true}, Case{1280, 719, true},
                        Case{1, 1, true}, Case{0, 0, false}}) {
    EXPECT_EQ(OddFrames(c.w, c.h), c.odd) << c.w << "x" << c.h;
  }
}

// Linux lines keep everything after the input of the Windows line.
TEST(LinuxInput, ReplacesOnlyTheInputOfEachLine) {
  // 0x2a00007 is 44040199 in decimal, the form that follows "-window_id" in the table. The values
  // are the display, the window and the camera device, and a line uses only those its mode needs.
  const LinuxSource source{":5", 0x2a00007, "/dev/video2"};
  struct Case {
    Line line;
    TargetMode mode;
    Method method;
    Encoder encoder;
    std::vector<std::string> input;
  };
  // Both desktop methods share one x11grab input, since ddagrab and gdigrab exist only on Windows;
  // the Line still decides the encoder part. For a monitor the position joins the display after a
  // "+", and negative coordinates keep their sign: ":5", -1280 and -4 give ":5+-1280,-4".
  const std::vector<Case> cases = {
      {Line::DDAgrabNVENC, TargetDesktop, MethodDDAgrab, EncoderNVENC, {"-f", "x11grab", "-framerate", "10", "-i", ":5"}},
      {Line::DDAgrabX264, TargetDesktop, MethodDDAgrab, EncoderX264, {"-f", "x11grab", "-framerate", "10", "-i", ":5"}},
      {Line::GDIGrabNVENC, TargetDesktop, MethodGDIGrab, EncoderNVENC, {"-f", "x11grab", "-framerate", "10", "-i", ":5"}},
      {Line::GDIGrabX264, TargetDesktop, MethodGDIGrab, EncoderX264, {"-f", "x11grab", "-framerate", "10", "-i", ":5"}},
      {Line::MonitorNVENC, TargetMonitor, MethodGDIGrab, EncoderNVENC,
       {"-f", "x11grab", "-framerate", "10", "-video_size", "1280x720", "-i", ":5+-1280,-4"}},
      {Line::MonitorX264, TargetMonitor, MethodGDIGrab, EncoderX264,
       {"-f", "x11grab", "-framerate", "10", "-video_size", "1280x720", "-i", ":5+-1280,-4"}},
      {Line::WindowNVENC, TargetWindow, MethodGDIGrab, EncoderNVENC,
       {"-f", "x11grab", "-framerate", "10", "-window_id", "44040199", "-i", ":5"}},
      {Line::WindowX264, TargetWindow, MethodGDIGrab, EncoderX264,
       {"-f", "x11grab", "-framerate", "10", "-window_id", "44040199", "-i", ":5"}},
      {Line::CameraNVENC, TargetCamera, MethodGDIGrab, EncoderNVENC, {"-f", "v4l2", "-framerate", "10", "-i", "/dev/video2"}},
      {Line::CameraX264, TargetCamera, MethodGDIGrab, EncoderX264, {"-f", "v4l2", "-framerate", "10", "-i", "/dev/video2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.line));
    Params p = DefaultParams("k", kURL);
    p.Target = Target{c.mode, "Title", -1280, -4, 1280, 720};
    p.Method = c.method;
    p.Encoder = c.encoder;
    // BuildArgs works from p, while the Linux list is assembled from c.line. If the two disagreed,
    // the comparison below would be between different lines.
    ASSERT_EQ(ChooseLine(p), c.line);

    const std::vector<std::string> windowsLine = BuildArgs(p);
    const std::vector<std::string> windowsInput = WindowsInput(c.line, p);
    const std::vector<std::string> linuxLine = Assemble(c.line, LinuxInput(c.line, p, source), p);

    ASSERT_EQ(std::vector<std::string>(linuxLine.begin(), linuxLine.begin() + c.input.size()), c.input);
    // The Windows and Linux inputs can differ in length, so each list is cut behind its own input
    // before the remainders are compared.
    EXPECT_EQ(std::vector<std::string>(linuxLine.begin() + c.input.size(), linuxLine.end()),
              std::vector<std::string>(windowsLine.begin() + windowsInput.size(), windowsLine.end()));
  }
}

// A screen shared through the desktop portal: raw frames on standard input,
// then the line of the mode, padded wherever the shared size is odd.
TEST(PortalArgs, RawFramesOnStandardInputThenTheModesLine) {
  const Args input{"-f", "rawvideo", "-pix_fmt", "bgr0", "-s", "1280x720", "-r", "10", "-i", "pipe:0"};
  Params p = DefaultParams("k", kURL);
  p.Target = Target{TargetDesktop, "", 0, 0, 0, 0};
  p.Method = MethodDDAgrab;
  p.Encoder = EncoderX264;
  EXPECT_EQ(PortalArgs(p, 1280, 720),
            (Args{"-f", "rawvideo", "-pix_fmt", "bgr0", "-s", "1280x720", "-r", "10", "-i", "pipe:0", "-c:v",
                  "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v",
                  p.Bitrate, "-g", "20", "-f", "flv", kURL}));

  struct Case {
    TargetMode mode;
    Method method;
    Encoder encoder;
    Line like;  // the line whose filter, encoder and output it keeps
  };
  // A desktop-duplication choice follows the GDIGrab line here. The DDAgrab lines could not stand
  // in for it: the NVENC one sets no "-pix_fmt", and Assemble leaves both unpadded at odd sizes.
  for (const Case& c : {Case{TargetDesktop, MethodDDAgrab, EncoderNVENC, Line::GDIGrabNVENC},
                        Case{TargetDesktop, MethodGDIGrab, EncoderX264, Line::GDIGrabX264},
                        Case{TargetMonitor, MethodGDIGrab, EncoderNVENC, Line::MonitorNVENC},
                        Case{TargetWindow, MethodGDIGrab, EncoderX264, Line::WindowX264}}) {
    for (const bool odd : {false, true}) {
      SCOPED_TRACE(static_cast<int>(c.like) * 10 + odd);
      p.Target = Target{c.mode, "Title", 0, 0, 1920, 1080};
      p.Method = c.method;
      p.Encoder = c.encoder;
      const std::int64_t w = odd ? 1279 : 1280;
      const Args got = PortalArgs(p, w, 720);
      Args in = input;
      // Item 5 is the value of "-s", so an odd round gives "1279x720" whatever size the target
      // holds. Raw video has no header, so ffmpeg can cut the byte stream into frames only when
      // this matches what is written.
      in[5] = std::to_string(w) + "x720";
      EXPECT_EQ(got, Assemble(c.like, in, p, odd));
      const bool padded =
          std::find(got.begin(), got.end(), "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p") != got.end();
      // A window line carries the padding filter at even sizes too; the other modes gain it only
      // when a side is odd.
      EXPECT_EQ(padded, odd || c.mode == TargetWindow);
    }
  }
}

}  // namespace
}  // namespace capture

namespace capture {
namespace {

// The silent line with the sound's inputs after the picture's input and its
// outputs before the output.
Args spliced(const Args& silent, const sound::Fragments& f) {
  // Works on a copy of a finished silent line, so the tests using it check where the sound goes,
  // not how the fragments are worded.
  Args out = silent;
  // The picture's input ends at its "-i <x>" (ddagrab's filter has none:
  // its two arguments).
  const auto i = std::find(out.begin(), out.end(), "-i");
  // In a gdigrab desktop line "-i" is item 4, so the sound goes in at 6; in a ddagrab line it goes
  // in at 2.
  const auto afterInput = i == out.end() ? out.begin() + 2 : i + 2;
  const std::ptrdiff_t at = afterInput - out.begin();
  out.insert(out.begin() + at, f.inputs.begin(), f.inputs.end());
  // The last three items are "-f", "flv" and the address. ffmpeg applies output options to the
  // next output named, so they have to stand before the address. out.end() is taken afresh because
  // the first insert may have moved the storage.
  out.insert(out.end() - 3, f.outputs.begin(), f.outputs.end());
  return out;
}

TEST(BuildArgs, SoundJoinsEachOfTheTenLinesAndLeavesTheRestAsItWas) {
  for (const LineCase& c : lineCases()) {
    for (const sound::Choice& s :
         {sound::Choice{sound::Source::Computer, {}}, sound::Choice{sound::Source::Both, {"{0.0.1}", "Mic"}}}) {
      SCOPED_TRACE(c.name);
      Params p = c.params;
      p.Sound = s;
      EXPECT_EQ(BuildArgs(p), spliced(c.expected, sound::WindowsFragments(s)));
    }
  }
}

TEST(BuildArgs, OneLineWithSoundWordForWord) {
  Params p = base(TargetDesktop, MethodGDIGrab, EncoderX264);
  // The first "-ar 48000 -ac 2" describes the headerless f32le samples arriving on standard input,
  // the second sets the format of the AAC output. Only their place before or after "-i pipe:0"
  // tells them apart.
  p.Sound.Source = sound::Source::Computer;
  EXPECT_EQ(BuildArgs(p),
            (Args{"-f", "gdigrab", "-framerate", "10", "-i", "desktop", "-f", "f32le", "-ar", "48000", "-ac", "2",
                  "-thread_queue_size", "1024", "-i", "pipe:0", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset",
                  "ultrafast", "-tune", "zerolatency", "-b:v", "1000k", "-g", "20", "-af",
                  "aresample=async=1000,silencedetect=noise=-60dB:duration=30", "-c:a", "aac", "-b:a", "128k", "-ar",
                  "48000", "-ac", "2", "-f", "flv", kURL}));
}

TEST(LinuxInput, SoundComesThroughPulseBesideEveryLinuxLine) {
  LinuxSource src{":0", 42, "/dev/video0"};
  const sound::Choice both{sound::Source::Both, {"alsa_input.usb", "USB"}};
  for (const LineCase& c : lineCases()) {
    SCOPED_TRACE(c.name);
    const Line line = ChooseLine(c.params);
    const Args silent = Assemble(line, LinuxInput(line, c.params, src), c.params);
    // c.params has no sound set, so the fragments passed here are the only difference between the
    // two lists. The false is oddFrames, spelled out to reach the last parameter.
    const Args loud = Assemble(line, LinuxInput(line, c.params, src), c.params, false, sound::LinuxFragments(both));
    EXPECT_EQ(loud, spliced(silent, sound::LinuxFragments(both)));
  }
  // The portal's frames keep standard input; the sound comes from pulse.
  Params p = base(TargetDesktop, MethodGDIGrab, EncoderX264);
  const Args silent = PortalArgs(p, 1280, 720);
  // PortalArgs reads the choice from p itself, unlike Assemble above, which is handed the
  // fragments. Sound on "pipe:0", as in the Windows line, would collide with the raw frames.
  p.Sound = both;
  EXPECT_EQ(PortalArgs(p, 1280, 720), spliced(silent, sound::LinuxFragments(both)));
}

}  // namespace
}  // namespace capture
