#include "capture/capture.h"

#include <initializer_list>

#include "capture/command_line.h"

namespace capture {
namespace {

using Args = std::vector<std::string>;

std::string dec(std::int64_t v) { return std::to_string(v); }

void append(Args& out, std::initializer_list<std::string> items) { out.insert(out.end(), items); }

// Window and camera frames may have odd sizes, which yuv420p cannot hold;
// so may a desktop or a monitor, rarely.
constexpr const char* kPadToEven = "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";

enum class Kind { DDAgrab, GDIGrab, Window, Monitor, Camera };

Kind kindOf(Line line) {
  switch (line) {
    case Line::DDAgrabNVENC:
    case Line::DDAgrabX264: return Kind::DDAgrab;
    case Line::GDIGrabNVENC:
    case Line::GDIGrabX264: return Kind::GDIGrab;
    case Line::WindowNVENC:
    case Line::WindowX264: return Kind::Window;
    case Line::MonitorNVENC:
    case Line::MonitorX264: return Kind::Monitor;
    case Line::CameraNVENC:
    case Line::CameraX264: return Kind::Camera;
  }
  return Kind::GDIGrab;
}

// The video filter of the line, or "" when the encoder converts the pixels.
std::string filterOf(Line line, const Params& p, bool oddFrames) {
  switch (kindOf(line)) {
    case Kind::Window: return kPadToEven;
    case Kind::Camera: return "fps=" + dec(p.FPS) + "," + kPadToEven;
    case Kind::GDIGrab:
    case Kind::Monitor: return oddFrames ? kPadToEven : "";
    case Kind::DDAgrab: return {};
  }
  return {};
}

// Desktop duplication (ddagrab) hands out Direct3D 11 textures, which no
// software conversion can read: FFmpeg refuses such a graph before it opens
// any device ("Impossible to convert between the formats"). libx264 gets the
// frames copied to memory as BGRA, which -pix_fmt then converts as for
// gdigrab. h264_nvenc takes D3D11 frames as they are (one of its input
// formats; BGRA textures are its ARGB input, made 4:2:0 by the encoder
// itself), so its line drops -pix_fmt and FFmpeg hands it the textures with
// their frames context. Where the desktop is on a GPU without NVENC, that
// line fails like any without NVENC, and the fallback takes over.
constexpr const char* kDDAgrabToMemory = ",hwdownload,format=bgra";

void encoderBlock(Args& out, Line line, bool pixFmt, const Params& p) {
  const std::string gop = dec(p.FPS * 2);  // two seconds of frames
  if (UsesNVENC(line)) {
    append(out, {"-c:v", "h264_nvenc"});
    if (pixFmt) append(out, {"-pix_fmt", "yuv420p"});
    append(out, {"-preset", "p1", "-tune", "ll", "-rc", "cbr", "-b:v", p.Bitrate, "-g", gop, "-bf", "0"});
  } else {
    append(out, {"-c:v", "libx264"});
    if (pixFmt) append(out, {"-pix_fmt", "yuv420p"});
    append(out, {"-preset", "ultrafast", "-tune", "zerolatency", "-b:v", p.Bitrate, "-g", gop});
  }
}

// The ten builders.
Args build(Line line, const Params& p) {
  return Assemble(line, WindowsInput(line, p), p, false, sound::WindowsFragments(p.Sound));
}
Args buildDDAgrabNVENC(const Params& p) { return build(Line::DDAgrabNVENC, p); }
Args buildDDAgrabX264(const Params& p) { return build(Line::DDAgrabX264, p); }
Args buildGDIGrabNVENC(const Params& p) { return build(Line::GDIGrabNVENC, p); }
Args buildGDIGrabX264(const Params& p) { return build(Line::GDIGrabX264, p); }
Args buildWindowNVENC(const Params& p) { return build(Line::WindowNVENC, p); }
Args buildWindowX264(const Params& p) { return build(Line::WindowX264, p); }
Args buildMonitorNVENC(const Params& p) { return build(Line::MonitorNVENC, p); }
Args buildMonitorX264(const Params& p) { return build(Line::MonitorX264, p); }
Args buildCameraNVENC(const Params& p) { return build(Line::CameraNVENC, p); }
Args buildCameraX264(const Params& p) { return build(Line::CameraX264, p); }

}  // namespace

Params DefaultParams(const std::string& streamKey, const std::string& rtmpURL) {
  Params p;
  p.StreamKey = streamKey;
  p.FPS = 10;
  p.Width = 1920;
  p.Height = 1080;
  p.Bitrate = "1000k";
  p.RTMPUrl = rtmpURL;
  p.Method = MethodDDAgrab;
  p.Encoder = EncoderNVENC;
  return p;
}

Line ChooseLine(const Params& p) {
  const bool nvenc = p.Encoder == EncoderNVENC;
  switch (p.Target.Mode) {
    case TargetWindow: return nvenc ? Line::WindowNVENC : Line::WindowX264;
    case TargetCamera: return nvenc ? Line::CameraNVENC : Line::CameraX264;
    case TargetMonitor: return nvenc ? Line::MonitorNVENC : Line::MonitorX264;
    default: break;  // the desktop, and any unknown mode
  }
  if (p.Method == MethodDDAgrab && p.Encoder == EncoderNVENC) return Line::DDAgrabNVENC;
  if (p.Method == MethodDDAgrab && p.Encoder == EncoderX264) return Line::DDAgrabX264;
  if (p.Method == MethodGDIGrab && p.Encoder == EncoderNVENC) return Line::GDIGrabNVENC;
  return Line::GDIGrabX264;
}

bool UsesNVENC(Line line) {
  switch (line) {
    case Line::DDAgrabNVENC:
    case Line::GDIGrabNVENC:
    case Line::WindowNVENC:
    case Line::MonitorNVENC:
    case Line::CameraNVENC: return true;
    default: return false;
  }
}

std::vector<std::string> WindowsInput(Line line, const Params& p) {
  const std::string fps = dec(p.FPS);
  switch (kindOf(line)) {
    case Kind::DDAgrab: {
      std::string source = "ddagrab=output_idx=0:framerate=" + fps;
      if (!UsesNVENC(line)) source += kDDAgrabToMemory;
      return {"-filter_complex", source};
    }
    case Kind::GDIGrab: return {"-f", "gdigrab", "-framerate", fps, "-i", "desktop"};
    case Kind::Window: return {"-f", "gdigrab", "-framerate", fps, "-i", "title=" + p.Target.WindowTitle};
    case Kind::Monitor:
      return {"-f",         "gdigrab",
              "-framerate", fps,
              "-offset_x",  dec(p.Target.MonitorX),
              "-offset_y",  dec(p.Target.MonitorY),
              "-video_size", dec(p.Target.MonitorW) + "x" + dec(p.Target.MonitorH),
              "-i",         "desktop"};
    case Kind::Camera: return {"-f", "dshow", "-i", "video=" + p.Target.WindowTitle};
  }
  return {};
}

std::vector<std::string> LinuxInput(Line line, const Params& p, const LinuxSource& source) {
  const std::string fps = dec(p.FPS);
  switch (kindOf(line)) {
    case Kind::DDAgrab:
    case Kind::GDIGrab: return {"-f", "x11grab", "-framerate", fps, "-i", source.display};
    case Kind::Monitor:
      return {"-f",          "x11grab",
              "-framerate",  fps,
              "-video_size", dec(p.Target.MonitorW) + "x" + dec(p.Target.MonitorH),
              "-i",          source.display + "+" + dec(p.Target.MonitorX) + "," + dec(p.Target.MonitorY)};
    case Kind::Window:
      return {"-f", "x11grab", "-framerate", fps, "-window_id", std::to_string(source.windowId), "-i", source.display};
    case Kind::Camera: return {"-f", "v4l2", "-framerate", fps, "-i", source.device};
  }
  return {};
}

std::vector<std::string> PortalInput(const Params& p, std::int64_t width, std::int64_t height) {
  return {"-f", "rawvideo", "-pix_fmt", "bgr0", "-s", dec(width) + "x" + dec(height), "-r", dec(p.FPS), "-i",
          "pipe:0"};
}

std::vector<std::string> PortalArgs(const Params& p, std::int64_t width, std::int64_t height) {
  Line line = ChooseLine(p);
  if (line == Line::DDAgrabNVENC) line = Line::GDIGrabNVENC;
  if (line == Line::DDAgrabX264) line = Line::GDIGrabX264;
  return Assemble(line, PortalInput(p, width, height), p, OddFrames(width, height), sound::LinuxFragments(p.Sound));
}

std::vector<std::string> Assemble(Line line, std::vector<std::string> input, const Params& p, bool oddFrames,
                                  const sound::Fragments& audio) {
  Args out = std::move(input);
  out.insert(out.end(), audio.inputs.begin(), audio.inputs.end());
  const std::string filter = filterOf(line, p, oddFrames);
  if (!filter.empty()) append(out, {"-vf", filter});
  const bool gpuFrames = line == Line::DDAgrabNVENC;
  encoderBlock(out, line, /*pixFmt=*/filter.empty() && !gpuFrames, p);
  out.insert(out.end(), audio.outputs.begin(), audio.outputs.end());
  append(out, {"-f", "flv", p.RTMPUrl});
  return out;
}

std::vector<std::string> BuildArgs(Params p) {
  switch (ChooseLine(p)) {
    case Line::DDAgrabNVENC: return buildDDAgrabNVENC(p);
    case Line::DDAgrabX264: return buildDDAgrabX264(p);
    case Line::GDIGrabNVENC: return buildGDIGrabNVENC(p);
    case Line::GDIGrabX264: return buildGDIGrabX264(p);
    case Line::WindowNVENC: return buildWindowNVENC(p);
    case Line::WindowX264: return buildWindowX264(p);
    case Line::MonitorNVENC: return buildMonitorNVENC(p);
    case Line::MonitorX264: return buildMonitorX264(p);
    case Line::CameraNVENC: return buildCameraNVENC(p);
    case Line::CameraX264: return buildCameraX264(p);
  }
  return buildGDIGrabX264(p);
}

}  // namespace capture
