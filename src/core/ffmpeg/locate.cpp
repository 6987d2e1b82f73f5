/*
 * Chooses between an FFmpeg beside our executable and the bare name; the presence check resolves
 * that same choice.
 */
#include "ffmpeg/locate.h"

#include <system_error>

#include "platform/executable_path.h"
#include "platform/process.h"

namespace ffmpeg {

std::filesystem::path FFmpegPath() {
  if (auto self = platform::executablePath()) {
    auto beside = self->parent_path() / ("ffmpeg" WRENFIELD_EXE_SUFFIX);
    std::error_code ec;
    // With ec, a failed lookup gives false instead of throwing, so the bare name is returned.
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return "ffmpeg";
}

bool FFmpegFound() { return platform::findProgram(FFmpegPath()).has_value(); }

}  // namespace ffmpeg
