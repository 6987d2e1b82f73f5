#include "capture/command_line.h"
#include "ffmpeg/args.h"
#include "winlist/winlist.h"

namespace ffmpeg {

LaunchArgs PlatformArgs(const capture::Params& p) {
  using capture::Line;
  const Line line = capture::ChooseLine(p);
  bool oddFrames = false;
  if (line == Line::MonitorNVENC || line == Line::MonitorX264) {
    oddFrames = capture::OddFrames(p.Target.MonitorW, p.Target.MonitorH);
  } else if (line == Line::GDIGrabNVENC || line == Line::GDIGrabX264) {
    if (const auto size = winlist::DesktopSize()) oddFrames = capture::OddFrames(size->Width, size->Height);
  }
  if (!oddFrames) return WindowsArgs(p);
  return {capture::Assemble(line, capture::WindowsInput(line, p), p, true), std::nullopt};
}

}  // namespace ffmpeg
