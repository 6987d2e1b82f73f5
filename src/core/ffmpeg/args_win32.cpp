#include "capture/command_line.h"
#include "ffmpeg/args.h"
#include "ffmpeg/locate.h"
#include "winlist/winlist.h"

namespace ffmpeg {
namespace {

// The feeder's PCM as the launch's standard input.
class PcmFeed : public InputFeed {
 public:
  explicit PcmFeed(std::unique_ptr<sound::PcmSource> source) : source_(std::move(source)) {}
  void Run(const std::function<bool(const std::uint8_t*, std::size_t)>& write,
           const std::atomic<bool>& stop) override {
    source_->Run(write, stop);
  }

 private:
  std::unique_ptr<sound::PcmSource> source_;
};

}  // namespace

sound::Resolved ResolveSound(capture::Params& p) {
  sound::Resolved r = sound::ResolveNow(p.Sound, FFmpegPath());
  p.Sound = r.choice;
  return r;
}

LaunchArgs PlatformArgs(const capture::Params& wish) {
  using capture::Line;
  capture::Params p = wish;
  sound::Resolved got = ResolveSound(p);
  std::shared_ptr<InputFeed> feed;
  if (p.Sound.Active()) {
    std::string why;
    sound::Choice opened;
    if (auto source = sound::OpenPcmSource(p.Sound, &why, &opened)) {
      feed = std::make_shared<PcmFeed>(std::move(source));
      // Part of Both: the line is the same one PCM input.
      if (opened.Source != p.Sound.Source) got = {opened, why};
    } else {
      // The picture goes on without the sound.
      got = {sound::Choice{}, why};
      p.Sound = {};
    }
  }
  const Line line = capture::ChooseLine(p);
  bool oddFrames = false;
  if (line == Line::MonitorNVENC || line == Line::MonitorX264) {
    oddFrames = capture::OddFrames(p.Target.MonitorW, p.Target.MonitorH);
  } else if (line == Line::GDIGrabNVENC || line == Line::GDIGrabX264) {
    if (const auto size = winlist::DesktopSize()) oddFrames = capture::OddFrames(size->Width, size->Height);
  }
  if (!oddFrames) return {capture::BuildArgs(p), std::nullopt, std::move(feed), std::move(got)};
  return {capture::Assemble(line, capture::WindowsInput(line, p), p, true, sound::WindowsFragments(p.Sound)),
          std::nullopt, std::move(feed), std::move(got)};
}

}  // namespace ffmpeg
