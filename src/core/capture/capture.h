#pragma once
// What to capture and how to encode it, and the FFmpeg argument list that
// does it. Pure functions: no I/O, no state, never fails.

#include <cstdint>
#include <string>
#include <vector>

#include "sound/sound.h"

namespace capture {

// Enumerations are signed 64-bit; values outside the named ones can occur
// (they are handled as documented at BuildArgs).
enum TargetMode : std::int64_t {
  TargetDesktop = 0,  // the whole desktop
  TargetMonitor = 1,  // one monitor, by its rectangle
  TargetWindow = 2,   // one top-level window, by its exact title
  TargetCamera = 3,   // one video capture device, by its name
};

enum Method : std::int64_t {
  MethodDDAgrab = 0,  // desktop duplication ("ddagrab")
  MethodGDIGrab = 1,  // GDI grabber ("gdigrab")
};

enum Encoder : std::int64_t {
  EncoderNVENC = 0,  // "h264_nvenc"
  EncoderX264 = 1,   // "libx264"
};

struct Target {
  TargetMode Mode = TargetDesktop;
  // The window's exact title (TargetWindow) or the device name (TargetCamera).
  std::string WindowTitle;
  std::int64_t MonitorX = 0;  // virtual-screen pixels, may be negative
  std::int64_t MonitorY = 0;
  std::int64_t MonitorW = 0;
  std::int64_t MonitorH = 0;
  std::uintptr_t WindowHandle = 0;  // the chosen window (X11 id / HWND) when known; 0 = by title only

  friend bool operator==(const Target&, const Target&) = default;
};

struct Params {
  std::string StreamKey;  // not used by the command lines
  std::int64_t FPS = 0;
  std::int64_t Width = 0;   // not used by the command lines
  std::int64_t Height = 0;  // not used by the command lines
  std::string Bitrate;      // FFmpeg notation, e.g. "1000k", verbatim
  std::string RTMPUrl;      // full publish address, verbatim
  capture::Method Method = MethodDDAgrab;
  capture::Encoder Encoder = EncoderNVENC;
  capture::Target Target;
  // The sound the line captures, as resolved for this launch
  // (sound::Resolve): None adds nothing to the line.
  sound::Choice Sound;

  friend bool operator==(const Params&, const Params&) = default;
};

// 10 fps, 1920x1080, "1000k", ddagrab with NVENC, whole desktop.
Params DefaultParams(const std::string& streamKey, const std::string& rtmpURL);

// The arguments (without the program name) of one FFmpeg run. The mode picks
// window, camera or monitor lines (any encoder but NVENC gives x264; Method
// is ignored); everything else is the desktop, where ddagrab is used only for
// MethodDDAgrab with a known encoder and gdigrab+x264 covers unknown values.
// A window is named by its title; Target.WindowHandle is not used. With
// Sound, the line also reads the feeder's PCM on standard input
// (sound::WindowsFragments).
std::vector<std::string> BuildArgs(Params p);

}  // namespace capture
