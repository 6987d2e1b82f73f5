#include <system_error>
#include <unordered_set>

#include "platform/executable_path.h"
#include "platform/process.h"
#include "winlist/internal.h"

namespace winlist {

namespace {

bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

// A name holds no quote, so a match that starts at one quote can only close
// at the next one; each quote is tried once as an opening, and the white
// space run after a closing quote ends before the next quote. One pass.
std::optional<std::string_view> findCameraName(std::string_view line) {
  static constexpr std::string_view marker = "(video)";
  std::size_t open = line.find('"');
  while (open != std::string_view::npos) {
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > open + 1) {
      std::size_t after = close + 1;
      while (after < line.size() && isPatternSpace(line[after])) ++after;
      if (after > close + 1 && line.substr(after, marker.size()) == marker) {
        return line.substr(open + 1, close - open - 1);
      }
    }
    open = close;
  }
  return std::nullopt;
}

std::vector<std::string> parseCameraList(std::string_view output) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (const auto name = findCameraName(output.substr(start, end - start))) {
      if (seen.insert(*name).second) names.emplace_back(*name);
    }
    start = end + 1;
  }
  return names;
}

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
  return parseCameraList(std::string_view(output).substr(0, listingCap));
}

}  // namespace winlist
