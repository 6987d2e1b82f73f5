#include "ffmpeg/refusal.h"

#include <algorithm>
#include <cctype>

namespace ffmpeg {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool contains(std::string_view line, std::string_view lowerNeedle) {
  auto it = std::search(line.begin(), line.end(), lowerNeedle.begin(), lowerNeedle.end(),
                        [](char a, char b) { return lower(a) == b; });
  return it != line.end();
}

bool startsWith(std::string_view line, std::string_view lowerPrefix) {
  return line.size() >= lowerPrefix.size() && std::equal(lowerPrefix.begin(), lowerPrefix.end(), line.begin(),
                                                         [](char p, char c) { return lower(c) == p; });
}

template <std::size_t N>
bool any(std::string_view line, const std::string_view (&needles)[N]) {
  return std::any_of(std::begin(needles), std::end(needles),
                     [&](std::string_view n) { return contains(line, n); });
}

// The log context of FFmpeg's RTMP protocols ("[rtmp @ 0x55…]", "[rtmps @
// 0000…]", rtmpt, rtmpe and their crypt/http helpers).
bool fromRTMP(std::string_view line) { return startsWith(line, "[rtmp") || startsWith(line, "[ffrtmp"); }

// The address line FFmpeg prints when it cannot open the output.
bool isAddressLine(std::string_view line) { return startsWith(line, "rtmp"); }

// Lines about the output once it is open: the muxer's and the write loop's.
bool fromOutput(std::string_view line) {
  return IsConnectionLine(line) || IsWriteFailureLine(line) || startsWith(line, "[flv @") ||
         startsWith(line, "[out#") || startsWith(line, "error closing file");
}

}  // namespace

bool IsRefusalLine(std::string_view line) {
  if (!fromRTMP(line) && !startsWith(line, "[http")) return false;
  constexpr std::string_view needles[] = {
      // FFmpeg prints the server's description of an error reply.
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
  return any(line, needles);
}

bool IsClosedByPeerLine(std::string_view line) {
  if (!fromOutput(line)) return false;
  constexpr std::string_view needles[] = {
      "connection reset by peer",
      "broken pipe",
      "end of file",
      "unable to read from socket",
      // Windows builds print the socket's error number.
      "error number -10054 occurred",
      "error number -10053 occurred",
  };
  return any(line, needles);
}

bool IsWriteFailureLine(std::string_view line) {
  if (startsWith(line, "av_interleaved_write_frame():") || startsWith(line, "error writing trailer"))
    return true;
  // FFmpeg 7 names the stream or the output as its context.
  return (startsWith(line, "[vost#") || startsWith(line, "[out#")) &&
         (contains(line, "error submitting a packet to the muxer") ||
          contains(line, "error muxing a packet") || contains(line, "error writing trailer"));
}

bool IsOutputOpenedLine(std::string_view line) {
  return startsWith(line, "output #") && contains(line, ", to '");
}

bool IsConnectionLine(std::string_view line) {
  return fromRTMP(line) || startsWith(line, "[tcp @") || startsWith(line, "[tls @") || isAddressLine(line);
}

void RefusalWatch::Add(std::string_view line) {
  if (IsOutputOpenedLine(line)) {
    publishSent_ = true;
    return;
  }
  if (startsWith(line, "input #")) inputOpened_ = true;
  if (IsRefusalLine(line)) {
    refused_ = true;
  } else if (!publishSent_) {
    // The address's own error line also ends a run whose capture failed;
    // only once the input is open is it about the connection.
    if (IsConnectionLine(line) && (inputOpened_ || !isAddressLine(line))) unreachable_ = true;
  } else if (!progressed_ && (IsClosedByPeerLine(line) || IsWriteFailureLine(line))) {
    // The server ended the session at the publish, as many refuse a key.
    refused_ = true;
  }
}

}  // namespace ffmpeg
