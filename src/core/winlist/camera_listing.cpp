#include <system_error>

#include "platform/executable_path.h"
#include "platform/process.h"
#include "winlist/internal.h"

namespace winlist {

std::filesystem::path getFFmpegPath() {
  if (const auto exe = platform::executablePath()) {
    const std::filesystem::path beside = exe->parent_path() / "ffmpeg.exe";
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return "ffmpeg";
}

std::vector<std::string> listDshowCameras(const std::filesystem::path& ffmpeg,
                                          std::chrono::milliseconds bound) {
  // FFmpeg ends with an error after the list ("dummy" is no device); only
  // what it printed counts.
  const std::string output =
      platform::runCapture(ffmpeg, {"-list_devices", "true", "-f", "dshow", "-i", "dummy"}, bound);
  return parseCameraList(output);
}

}  // namespace winlist
