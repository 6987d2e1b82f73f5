#pragma once
// The FFmpeg arguments of one streaming launch on this platform.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/error.h"
#include "sound/sound.h"

namespace ffmpeg {

// What one launch's FFmpeg reads on its standard input (a screen shared
// through the desktop portal arrives as raw frames there).
class InputFeed {
 public:
  virtual ~InputFeed() = default;
  // Writes until `stop` is set or `write` fails (FFmpeg ended). Runs on a
  // thread of its own for the launch's life.
  virtual void Run(const std::function<bool(const std::uint8_t*, std::size_t)>& write,
                   const std::atomic<bool>& stop) = 0;
};

// An argument list, or why none could be made (then Args is empty). With
// Input, FFmpeg's standard input is a pipe that Input feeds.
struct LaunchArgs {
  std::vector<std::string> Args;
  platform::MaybeError Err;
  std::shared_ptr<InputFeed> Input = nullptr;
  // What of the chosen sound (Params::Sound, the wish) this launch captures,
  // and why it lacks what it lacks. A builder that knows nothing of sound
  // leaves it empty: the launch then counts as capturing the wish.
  std::optional<sound::Resolved> Sound = std::nullopt;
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
// round trips. Sound (p.Sound, the user's wish) is resolved at every call
// (sound::ResolveNow): what cannot be had is left out and said in
// LaunchArgs::Sound, and the picture's line goes on without it. Windows:
// the feeder (sound::OpenPcmSource) is the launch's Input; one that cannot
// open leaves the sound out.
LaunchArgs PlatformArgs(const capture::Params& p);

// The sound part of PlatformArgs for builders of their own (the portal's):
// resolves p.Sound now, sets p.Sound to what can be had and returns it.
sound::Resolved ResolveSound(capture::Params& p);

// BuildArgs as an ArgsBuilder: the Windows lines on every platform.
LaunchArgs WindowsArgs(const capture::Params& p);

}  // namespace ffmpeg
