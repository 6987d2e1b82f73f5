#pragma once
// The FFmpeg arguments of one streaming launch on this platform.

#include <functional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/error.h"

namespace ffmpeg {

// An argument list, or why none could be made (then Args is empty).
struct LaunchArgs {
  std::vector<std::string> Args;
  platform::MaybeError Err;
};

// Turns the parameters of one launch into FFmpeg's arguments. Called right
// before each launch, on the thread that runs Start.
using ArgsBuilder = std::function<LaunchArgs(const capture::Params&)>;

// The arguments for `p` on this platform. Windows: BuildArgs, never fails
// (a window by its title; WindowHandle is not used). Linux: the same line
// with an X11 or V4L2 input (x11grab of $DISPLAY, a monitor's rectangle of
// it, or a window: p.Target.WindowHandle while that window is still shown,
// else the window whose title is exactly p.Target.WindowTitle, looked up
// now; v4l2 of the camera's device). Fails with a Japanese message when a
// window target has neither, or an X11 capture has no $DISPLAY; it never
// captures something else instead. On both, a desktop (gdigrab / x11grab) or
// monitor of an odd width or height, which would fail to encode, is padded
// to even (capture::Assemble's oddFrames). Any thread; may block on X11
// round trips.
LaunchArgs PlatformArgs(const capture::Params& p);

// BuildArgs as an ArgsBuilder: the Windows lines on every platform.
LaunchArgs WindowsArgs(const capture::Params& p);

}  // namespace ffmpeg
