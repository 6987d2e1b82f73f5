#include <cstdint>
#include <cstdlib>
#include <optional>

#include "capture/command_line.h"
#include "ffmpeg/args.h"
#include "ffmpeg/locate.h"
#include "winlist/winlist.h"

namespace ffmpeg {

sound::Resolved ResolveSound(capture::Params& p) {
  sound::Resolved r = sound::ResolveNow(p.Sound, FFmpegPath());
  p.Sound = r.choice;
  return r;
}

LaunchArgs PlatformArgs(const capture::Params& wish) {
  using capture::Line;
  capture::Params p = wish;
  sound::Resolved got = ResolveSound(p);
  const Line line = capture::ChooseLine(p);
  capture::LinuxSource source;
  bool oddFrames = false;
  if (line == Line::CameraNVENC || line == Line::CameraX264) {
    source.device = winlist::CameraDevice(p.Target.WindowTitle);
  } else {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      return {{}, platform::Error("画面をキャプチャできません: DISPLAY が設定されていません")};
    }
    source.display = display;
    if (line == Line::WindowNVENC || line == Line::WindowX264) {
      // The window chosen at the press, as long as it is shown: its title may
      // change (a player, a browser tab) while a restart must keep grabbing
      // it. Once it is gone the title decides, looked up at every launch; no
      // window at all fails the launch rather than leaving x11grab to grab
      // the whole screen.
      std::optional<std::uintptr_t> id;
      if (p.Target.WindowHandle != 0 && winlist::WindowExists(p.Target.WindowHandle)) {
        id = p.Target.WindowHandle;
      } else {
        id = winlist::FindWindowByTitle(p.Target.WindowTitle);
      }
      if (!id) return {{}, platform::Error("ウィンドウ「" + p.Target.WindowTitle + "」が見つかりません")};
      source.windowId = *id;
    } else if (line == Line::MonitorNVENC || line == Line::MonitorX264) {
      oddFrames = capture::OddFrames(p.Target.MonitorW, p.Target.MonitorH);
    } else if (const auto size = winlist::DesktopSize()) {
      // A virtual machine's window-sized screen can be 1279 pixels wide.
      oddFrames = capture::OddFrames(size->Width, size->Height);
    }
  }
  // X11 has no desktop duplication: both desktop lines grab the same way, so
  // the duplication line pads an odd screen like the GDI one. Otherwise its
  // first launch fails on such a screen and only the fallback streams.
  Line assembled = line;
  if (line == Line::DDAgrabNVENC) assembled = Line::GDIGrabNVENC;
  if (line == Line::DDAgrabX264) assembled = Line::GDIGrabX264;
  return {capture::Assemble(assembled, capture::LinuxInput(line, p, source), p, oddFrames,
                            sound::LinuxFragments(p.Sound)),
          std::nullopt, nullptr, std::move(got)};
}

}  // namespace ffmpeg
