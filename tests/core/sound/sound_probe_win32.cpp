// The Windows feeder as a launch uses it, without the window: lists the
// microphones, or opens the chosen sound and feeds it to FFmpeg, which
// publishes it (sound only) to an address. Standard input closing ends it.
//
//   sound_probe list
//       one line per microphone: "<id>\t<name>"
//   sound_probe stream <ffmpeg.exe> <url> <none|computer|mic|both> <mic name> [<fake computer Hz>]
//       "got <source>" and "why <text>" first, then "feeding" once FFmpeg runs;
//       exit 3 when nothing could be opened. With a frequency, the computer's
//       sound is a sine of that pitch instead of the loopback.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <string>
#include <thread>

#include "platform/process.h"
#include "sound/pcm_source_win32.h"
#include "sound/sound.h"

namespace {

// A sine on the real clock, as a loopback that plays it would deliver it.
class Sine : public sound::CaptureSource {
 public:
  explicit Sine(double hz) : hz_(hz), last_(std::chrono::steady_clock::now()) {}
  bool Poll(std::vector<float>& out, sound::SourceError&) override {
    const auto now = std::chrono::steady_clock::now();
    const auto frames =
        std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count() * 48 / 1000;
    last_ += std::chrono::microseconds(frames * 1000 / 48);
    for (long long i = 0; i < frames; ++i, ++n_) {
      const auto v =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(n_) / 48000));
      out.push_back(v);
      out.push_back(v);
    }
    return true;
  }

 private:
  double hz_;
  std::chrono::steady_clock::time_point last_;
  long long n_ = 0;
};

sound::Source sourceOf(const std::string& s) {
  if (s == "computer") return sound::Source::Computer;
  if (s == "mic") return sound::Source::Mic;
  if (s == "both") return sound::Source::Both;
  return sound::Source::None;
}

const char* nameOf(sound::Source s) {
  switch (s) {
    case sound::Source::Computer: return "computer";
    case sound::Source::Mic: return "mic";
    case sound::Source::Both: return "both";
    default: return "none";
  }
}

int stream(int argc, char** argv) {
  if (argc < 6) return 2;
  sound::Choice choice;
  choice.Source = sourceOf(argv[4]);
  choice.Mic.name = argv[5];
  std::string why;
  sound::Choice got;
  std::unique_ptr<sound::PcmSource> source;
  if (argc > 6) {
    const double hz = std::stod(argv[6]);
    source = sound::OpenPcmSourceWith(choice, &why, &got, [hz] {
      sound::OpenedCapture r;
      r.source = std::make_unique<Sine>(hz);
      return r;
    });
  } else {
    source = sound::OpenPcmSource(choice, &why, &got);
  }
  std::cout << "got " << nameOf(got.Source) << "\nwhy " << why << std::endl;
  if (!source) return 3;

  const auto fragments = sound::WindowsFragments(got);
  platform::ProcessOptions options;
  options.program = argv[2];
  options.args = {"-hide_banner", "-nostats"};
  options.args.insert(options.args.end(), fragments.inputs.begin(), fragments.inputs.end());
  options.args.insert(options.args.end(), fragments.outputs.begin(), fragments.outputs.end());
  options.args.insert(options.args.end(), {"-f", "flv", argv[3]});
  options.inputPipe = true;
  auto started = platform::Process::start(options);
  if (!started.process) {
    std::cout << "ffmpeg " << started.error->message() << std::endl;
    return 4;
  }
  auto& ffmpeg = *started.process;
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    source->Run([&](const std::uint8_t* p, std::size_t n) { return ffmpeg.writeInput(p, n); }, stop);
    ffmpeg.closeInput();
  });
  std::cout << "feeding" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // FFmpeg first: a write it no longer reads then fails instead of waiting.
  ffmpeg.killTree();
  stop = true;
  feeder.join();
  ffmpeg.wait();
  ffmpeg.reap();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "list") {
    for (const auto& m : sound::ListMicrophones({})) std::cout << m.id << '\t' << m.name << '\n';
    return 0;
  }
  if (what == "stream") return stream(argc, argv);
  std::cerr << "usage: sound_probe list | stream <ffmpeg> <url> <source> <mic name> [<fake computer Hz>]\n";
  return 2;
}
