#pragma once
// The parts every capture command line is assembled from. BuildArgs uses the
// Windows inputs; other platforms keep the line chosen here and its encoder,
// filter and output parts, and supply an input of their own.

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace capture {

// The ten command lines.
enum class Line {
  DDAgrabNVENC,
  DDAgrabX264,
  GDIGrabNVENC,
  GDIGrabX264,
  WindowNVENC,
  WindowX264,
  MonitorNVENC,
  MonitorX264,
  CameraNVENC,
  CameraX264,
};

// The line BuildArgs uses for these parameters.
Line ChooseLine(const Params& p);

bool UsesNVENC(Line line);

// The Windows input arguments of a line ("-filter_complex ddagrab=...",
// "-f gdigrab ...", "-f dshow ...").
std::vector<std::string> WindowsInput(Line line, const Params& p);

// `input` followed by the line's filter, encoder and output arguments, with
// `audio`'s inputs right after `input` and its outputs before the output
// (nothing added when it is empty).
// oddFrames: the desktop or monitor grabbed has an odd width or height, which
// yuv420p cannot hold, so those lines pad one column or row like a window's
// (a desktop-duplication line is left as it is; window and camera lines
// always pad).
std::vector<std::string> Assemble(Line line, std::vector<std::string> input, const Params& p,
                                  bool oddFrames = false, const sound::Fragments& audio = {});

// Whether a capture of this size needs padding to be encoded.
constexpr bool OddFrames(std::int64_t width, std::int64_t height) { return width % 2 != 0 || height % 2 != 0; }

}  // namespace capture

namespace capture {

// Where an X11 / V4L2 capture reads from.
struct LinuxSource {
  std::string display;      // X display to grab, e.g. ":0"
  std::uint64_t windowId = 0;  // TargetWindow: the window to grab
  std::string device;       // TargetCamera: the V4L2 device path
};

// The Linux input for a line: x11grab of the display for both desktop
// methods, of a monitor's rectangle, or of one window; v4l2 for a camera.
std::vector<std::string> LinuxInput(Line line, const Params& p, const LinuxSource& source);

// A screen shared through the desktop portal (a Wayland session): raw BGRx
// frames of width x height on FFmpeg's standard input, p.FPS a second, as
// the frame pacer writes them.
std::vector<std::string> PortalInput(const Params& p, std::int64_t width, std::int64_t height);

// The whole line for a screen mode shared through the portal, with p.Sound
// through PulseAudio: the line
// ChooseLine gives with PortalInput (both desktop methods as the GDI one,
// which, like a monitor, is padded when the shared size is odd; a window is
// always padded). Not for a camera, which stays on v4l2: its line is
// returned with the portal's input all the same.
std::vector<std::string> PortalArgs(const Params& p, std::int64_t width, std::int64_t height);

}  // namespace capture
