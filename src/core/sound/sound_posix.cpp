// Linux: FFmpeg captures the sound itself, through PulseAudio's interface.

#include <chrono>

#include "platform/process.h"
#include "sound/sound.h"

namespace sound {
namespace {

constexpr auto kListingBound = std::chrono::seconds(5);

struct Listing {
  std::vector<Mic> mics;
  bool serverUp = false;
};

Listing listPulse(const std::filesystem::path& ffmpeg) {
  const std::string out = platform::runCapture(ffmpeg, {"-hide_banner", "-sources", "pulse"}, kListingBound);
  Listing l;
  // FFmpeg prints its heading either way; a server it cannot reach is said
  // after it.
  l.serverUp = out.find("Auto-detected sources") != std::string::npos &&
               out.find("Cannot list sources") == std::string::npos;
  if (l.serverUp) l.mics = ParsePulseSources(out);
  return l;
}

}  // namespace

std::vector<Mic> ListMicrophones(const std::filesystem::path& ffmpeg) { return listPulse(ffmpeg).mics; }

Resolved ResolveNow(const Choice& wish, const std::filesystem::path& ffmpeg) {
  if (!wish.Active()) return {wish, {}};
  const Listing l = listPulse(ffmpeg);
  return Resolve(wish, l.mics, l.serverUp);
}

std::unique_ptr<PcmSource> OpenPcmSource(const Choice&, std::string*, Choice*) { return nullptr; }

}  // namespace sound
