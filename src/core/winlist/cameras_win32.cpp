#include <chrono>

#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {

namespace {

// The listing normally ends at once; a hung FFmpeg must not hold the target
// list refresh forever.
constexpr std::chrono::milliseconds listingBound = std::chrono::seconds(10);

}  // namespace

std::vector<std::string> EnumCameras() { return listDshowCameras(getFFmpegPath(), listingBound); }

std::string CameraDevice(const std::string& listed) { return listed; }

}  // namespace winlist
