#pragma once
// Reading FFmpeg's error output: cutting the byte stream into lines and
// turning its progress lines into figures. Pure: no I/O, no threads, no
// locale; every function and object may be used from any one thread at a
// time, and none of them fails or throws on any input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ffmpeg {

// One progress report of FFmpeg ("frame=  123 fps= 10 q=23.0 size=  1024KiB
// time=00:00:12.30 bitrate= 998.1kbits/s dup=0 drop=3 speed=1.00x"). A field
// that is missing, "N/A", out of range or not a finite number keeps its
// default; so does a rate at or past MaxRate once scaled to its unit (a broken
// FFmpeg printing "bitrate=1e308Mbits/s"), so that a figure shown as a whole
// number is the one FFmpeg printed.
struct Progress {
  // 2^53: every whole number below it is exact in a double and fits an
  // int64, however it is rounded.
  static constexpr double MaxRate = 9007199254740992.0;

  std::int64_t Frame = -1;
  double FPS = -1;              // frames per second as printed
  double BitrateKbps = -1;      // kbit/s; -1 when "N/A"
  std::int64_t OutTimeMs = -1;  // time= in milliseconds; -1 when "N/A" or negative/garbage
  double Speed = -1;            // "1.00x" -> 1.0
  std::int64_t SizeKiB = -1;    // size= or Lsize= (the last report), in KiB
  std::int64_t Dropped = 0;     // drop=
  std::int64_t Duplicated = 0;  // dup=

  friend bool operator==(const Progress&, const Progress&) = default;
};

// The figures of a progress line: one whose first field is frame=, size= or
// Lsize= with a number or "N/A" after it. nullopt for every other line (the
// caller's error lines among them). Linear in the line's length; the line is
// only read during the call.
std::optional<Progress> ParseProgress(std::string_view line);

// Whether a progress report shows that the ingest let the publish go on:
// FFmpeg prints its first report (time=00:00:00.00) once the header is
// written, which is before the server answered the publish command; a
// server that refuses then closes the connection (seen with nginx-rtmp's
// "deny publish"). Stream time beyond zero means FFmpeg has been writing for
// a while without being turned away.
inline bool IsPublishEvidence(const Progress& p) { return p.OutTimeMs > 0; }

// Cuts a byte stream into lines: "\n", "\r\n" and a lone "\r" (FFmpeg
// rewrites its progress line with "\r") each end a line. Keeps at most MaxLine
// bytes of a line (the rest of an over-long line is dropped, which may cut a
// UTF-8 sequence), so memory stays bounded. Empty lines are not reported.
// Owned and used by one thread at a time (the one reading FFmpeg's pipe).
class LineSplitter {
 public:
  static constexpr std::size_t MaxLine = 4096;

  // Calls onLine(std::string_view) for every line that `bytes` completes, in
  // order; a line not yet ended waits for the next Feed. The view is valid
  // only during that call. onLine must not call Feed or Flush of this object.
  template <class OnLine>
  void Feed(std::string_view bytes, OnLine&& onLine) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find_first_of("\r\n");
      const std::string_view piece = bytes.substr(0, end);
      if (end == std::string_view::npos) {
        keep(piece);
        return;
      }
      if (partial_.empty()) {
        // The usual case: a whole line inside one read, passed on uncopied.
        if (!piece.empty()) onLine(piece.substr(0, MaxLine));
      } else {
        keep(piece);
        onLine(std::string_view(partial_));
        partial_.clear();
      }
      bytes.remove_prefix(end + 1);
    }
  }

  // Reports the unended rest as a line (when the stream has ended) and
  // forgets it.
  template <class OnLine>
  void Flush(OnLine&& onLine) {
    if (partial_.empty()) return;
    onLine(std::string_view(partial_));
    partial_.clear();
  }

  // Forgets the unended rest without reporting it.
  void Reset() { partial_.clear(); }

 private:
  void keep(std::string_view piece) {
    if (partial_.size() < MaxLine) partial_.append(piece.substr(0, MaxLine - partial_.size()));
  }

  std::string partial_;
};

// What a line of FFmpeg's error output says of the sound: silencedetect's
// "silence_start" (silent for its whole duration) and "silence_end", an
// error of a sound input (PulseAudio, PCM, dshow) that ends that input while
// the picture goes on, or nothing of it. Linear; the line is only read
// during the call.
enum class SoundLine { Other, SilenceStart, SilenceEnd, Lost };
SoundLine ParseSoundLine(std::string_view line);

// The words of a Lost line for the tooltip: without the "[pulse @ 0x...]"
// tag, at most 80 bytes, never cut inside a character.
std::string SoundLostCause(std::string_view line);

}  // namespace ffmpeg
