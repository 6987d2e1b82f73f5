#pragma once
// Picks, from FFmpeg's error output, the line that says why it failed, and
// cleans it for a status message. Pure: no I/O, no threads, no locale, no
// exceptions beyond std::bad_alloc.

#include <cstddef>
#include <string>
#include <string_view>

namespace ffmpeg {

// Keeps the last meaningful line FFmpeg printed: not a progress line, not the
// banner, configuration, stream mapping, metadata or other indented detail,
// not an encoder's statistics. A specific cause ("[tcp @ …] Connection …
// failed: …", "rtmp://…: Connection refused", "Cannot open display :9",
// "Unknown encoder 'x'") is preferred over a consequence of it ("Cannot open
// connection …", "…: Input/output error", "Error while opening encoder …",
// "Error writing trailer …"), and that over a generic trailer ("Conversion
// failed!", "Exiting normally, …", "Error opening output files: …") or an
// unknown top-level line. Within each rank the latest line wins.
//
// One object per FFmpeg run, owned and used by one thread at a time. Memory
// is bounded: it keeps one line per rank, each cut to LineSplitter::MaxLine
// bytes.
class ErrorLinePicker {
 public:
  // One line of FFmpeg's error output, without its line ending (as
  // LineSplitter reports it). Any bytes; the view is read during the call only.
  // A Windows build's "Error number -138 occurred" for a network error is
  // kept as the words other builds print ("Connection timed out").
  void Add(std::string_view line);

  // The chosen line, cleaned for a status message: "[x11grab @ 0x55…] "
  // context prefixes removed; the ingest address (with its key) and any other
  // rtmp… or tcp:// address cut out wherever they occur, and the key wherever it stands
  // as a name of its own (a path segment, a query value, a word; not inside
  // other words, where a short key is just letters), in any letter case (an
  // address that leads the line goes with the ": " after it, one inside the
  // line becomes "…"); control characters and bytes that are not UTF-8
  // removed; whitespace trimmed; shortened to at most maxChars Unicode
  // characters, never cutting a UTF-8 sequence, ending in "…" when
  // shortened. Empty when nothing meaningful came (or maxChars is 0). The
  // result never contains the address set by SetSecrets, nor its key
  // standing as a name, in any letter case.
  std::string Cause(std::size_t maxChars = 60) const;

  // The address and key to cut out; empty ones cut nothing. Set them before
  // the run's lines arrive (at each launch); they stay across Reset.
  void SetSecrets(std::string rtmpURL, std::string key);

  // Forgets every line added so far (a new run begins).
  void Reset();

 private:
  // Ranks, lowest first; the index into best_.
  static constexpr std::size_t rankCount = 3;
  std::string best_[rankCount];
  std::string url_;
  std::string key_;
};

}  // namespace ffmpeg
