// The Windows feeder: the chosen sound through WASAPI, written to FFmpeg as
// PcmInput's raw PCM by PcmFeed.

#include <utility>

#include "sound/pcm_source_win32.h"
#include "sound/wasapi_win32.h"

namespace sound {
namespace {

class WasapiFeeder : public PcmSource {
 public:
  explicit WasapiFeeder(std::vector<CaptureOpener> openers) : openers_(std::move(openers)) {}

  void Run(const std::function<bool(const std::uint8_t*, std::size_t)>& write,
           const std::atomic<bool>& stop) override {
    // Opened again here, on the thread that polls them. A device that went
    // away since the launch, or later, is silence until the next launch.
    OpenAndFeed(
        openers_,
        [&write](const void* p, std::size_t n) { return write(static_cast<const std::uint8_t*>(p), n); },
        stop, {});
  }

 private:
  std::vector<CaptureOpener> openers_;
};

// The row's words for a source that cannot be had, the system's code after.
std::string whyNot(const char* what, const SourceError& e) {
  return std::string(what) + "を取り込めません: " + e.text;
}

}  // namespace

std::vector<Mic> ListMicrophones(const std::filesystem::path&) { return CaptureEndpoints(); }

std::unique_ptr<PcmSource> OpenPcmSource(const Choice& c, std::string* why, Choice* got) {
  return OpenPcmSourceWith(c, why, got, OpenComputerSound);
}

std::unique_ptr<PcmSource> OpenPcmSourceWith(const Choice& c, std::string* why, Choice* got,
                                             const CaptureOpener& computer) {
  std::string whyMissing;
  Choice can = c;
  std::vector<CaptureOpener> openers;
  if (c.UsesComputer()) {
    // Tried now, so what cannot be had is said at the launch.
    if (OpenedCapture probe = computer(); probe.source) {
      openers.push_back(computer);
    } else {
      whyMissing = whyNot(LabelComputer, probe.error);
      can.Source = c.Source == Source::Both ? Source::Mic : Source::None;
    }
  }
  if (c.UsesMic()) {
    std::string whyNoMic;
    const auto mic = FindMic(CaptureEndpoints(), c.Mic);
    if (c.Mic.id.empty() && c.Mic.name.empty()) {
      whyNoMic = WhyNoMicChosen;
    } else if (!mic) {
      whyNoMic = WhyNoMic;
    } else if (OpenedCapture probe = OpenMicrophone(mic->id); !probe.source) {
      whyNoMic = probe.error.missing ? std::string(WhyNoMic) : whyNot(LabelMic, probe.error);
    } else {
      can.Mic = *mic;
      openers.push_back([id = mic->id] { return OpenMicrophone(id); });
    }
    if (!whyNoMic.empty()) {
      if (whyMissing.empty()) whyMissing = whyNoMic;
      can.Source = can.Source == Source::Both ? Source::Computer : Source::None;
    }
  }
  if (why != nullptr) *why = whyMissing;
  if (got != nullptr) *got = can.Active() ? can : Choice{};
  if (openers.empty()) return nullptr;
  return std::make_unique<WasapiFeeder>(std::move(openers));
}

}  // namespace sound
