#pragma once
// The Windows feeder with the computer's sound from elsewhere than WASAPI
// loopback: a seam for tests, where the system's loopback is missing or
// plays nothing known.

#include <memory>
#include <string>

#include "sound/pcm_feed.h"
#include "sound/sound.h"

namespace sound {

// OpenPcmSource, with `computer` opened (once to try it, and again on the
// feeding thread) instead of the default render device's loopback.
std::unique_ptr<PcmSource> OpenPcmSourceWith(const Choice& c, std::string* why, Choice* got,
                                             const CaptureOpener& computer);

}  // namespace sound
