// Windows: the program captures the sound (WASAPI) and feeds FFmpeg PCM.

#include "sound/sound.h"

namespace sound {

// The feeder's open decides what can be had.
Resolved ResolveNow(const Choice& wish, const std::filesystem::path&) { return {wish, {}}; }

}  // namespace sound
