// Windows: the program captures the sound (WASAPI) and feeds FFmpeg PCM.

#include "sound/sound.h"

namespace sound {

std::vector<Mic> ListMicrophones(const std::filesystem::path&) { return {}; }

// The feeder's open decides what can be had.
Resolved ResolveNow(const Choice& wish, const std::filesystem::path&) { return {wish, {}}; }

std::unique_ptr<PcmSource> OpenPcmSource(const Choice& c, std::string* why) {
  if (c.Active() && why != nullptr) *why = "このビルドは音声を取り込めません";
  return nullptr;
}

}  // namespace sound
