// FFmpeg's error output as it comes through the pipe: any bytes, in reads of
// any size. The first byte picks the read size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/progress.h"
#include "fuzz_check.h"

namespace {

std::vector<std::string> split(std::string_view bytes, std::size_t chunk) {
  std::vector<std::string> lines;
  ffmpeg::LineSplitter s;
  const auto onLine = [&](std::string_view l) { lines.emplace_back(l); };
  for (std::size_t i = 0; i < bytes.size(); i += chunk) s.Feed(bytes.substr(i, chunk), onLine);
  s.Flush(onLine);
  return lines;
}

// A rate is unknown, or one a whole number shows as printed.
bool unknownOrShowable(double v) { return v == -1 || (v >= 0 && v < ffmpeg::Progress::MaxRate); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzcheck::Require;
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto lines = split(bytes, chunk);
  Require(lines == split(bytes, bytes.size() + 1), "the read sizes do not change the lines");
  for (const std::string& line : lines) {
    Require(!line.empty(), "no empty lines");
    Require(line.size() <= ffmpeg::LineSplitter::MaxLine, "lines are bounded");
    Require(line.find_first_of("\r\n") == std::string::npos, "lines hold no line break");
    const auto p = ffmpeg::ParseProgress(line);
    if (!p) continue;
    Require(p->Frame >= -1 && p->OutTimeMs >= -1 && p->SizeKiB >= -1, "counts are known or -1");
    Require(p->Dropped >= 0 && p->Duplicated >= 0, "drop and dup are not negative");
    Require(unknownOrShowable(p->FPS) && unknownOrShowable(p->BitrateKbps) && unknownOrShowable(p->Speed),
            "rates are finite, not negative and below MaxRate, or -1");
  }
  return 0;
}
