#include "ffmpeg/refusal.h"

#include <algorithm>
#include <cctype>

namespace ffmpeg {

namespace {

bool contains(std::string_view line, std::string_view lowerNeedle) {
  auto it = std::search(line.begin(), line.end(), lowerNeedle.begin(), lowerNeedle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != line.end();
}

}  // namespace

bool IsRefusalLine(std::string_view line) {
  constexpr std::string_view needles[] = {
      // librtmp-style error replies: FFmpeg prints the server's description.
      "server error:",
      "netstream.publish.badname",
      "netstream.publish.rejected",
      "netstream.publish.denied",
      "netconnection.connect.rejected",
      "already publishing",
      "unknown name",
      "access denied",
      "unauthorized",
      "forbidden",
      "authentication failed",
  };
  return std::any_of(std::begin(needles), std::end(needles),
                     [&](std::string_view n) { return contains(line, n); });
}

bool IsClosedByPeerLine(std::string_view line) {
  constexpr std::string_view needles[] = {
      "connection reset by peer",
      "broken pipe",
      "end of file",
      "unable to read from socket",
  };
  return std::any_of(std::begin(needles), std::end(needles),
                     [&](std::string_view n) { return contains(line, n); });
}

void RefusalWatch::Add(std::string_view line) {
  if (IsRefusalLine(line) || (!progressed_ && IsClosedByPeerLine(line))) refused_ = true;
}

}  // namespace ffmpeg
