#pragma once
// Tells, from FFmpeg's error output, that the ingest server refused the
// publish (a wrong, revoked or busy stream key, or no right to publish), as
// opposed to a connection that never got as far as the publish, and to a
// machine or encoder fault. Only what FFmpeg's network and output code say
// counts: the lines that echo its input (a window title, a file name, their
// metadata) may hold any words. Pure: no I/O, no threads.

#include <string_view>

namespace ffmpeg {

// Whether one error line is the server's own refusal: a line of FFmpeg's
// RTMP (or HTTP) code with the server's "Server error: …" (nginx-rtmp's
// "Already publishing" among them), a NetStream.Publish or
// NetConnection.Connect status naming a rejected, bad or unknown name, or
// words of access denied / unauthorized / forbidden. Letter case is ignored.
// Any bytes.
bool IsRefusalLine(std::string_view line);

// Whether a line of FFmpeg's network or output code says the connection was
// closed or reset by the other end.
bool IsClosedByPeerLine(std::string_view line);

// Whether a line says a write to the output failed, whatever the words of
// the error ("av_interleaved_write_frame(): …", "Error writing trailer of
// …", FFmpeg 7's "Error submitting a packet to the muxer: …").
bool IsWriteFailureLine(std::string_view line);

// Whether a line shows the output open ("Output #0, flv, to '…':"): the
// RTMP connection, its handshake and connect are done and the publish sent.
bool IsOutputOpenedLine(std::string_view line);

// Whether a line comes from FFmpeg's network code ("[tcp @ …]", "[tls @
// …]", "[rtmp @ …]") or is the output address's own error line ("rtmp://…:
// Connection refused").
bool IsConnectionLine(std::string_view line);

// Follows one FFmpeg run. Refused: a refusal line, or, once the publish was
// sent and before any evidence that it was let go on, the connection closed
// or a write failing. Unreachable: not refused, and FFmpeg's network code
// spoke before the publish was sent (a refused or timed-out connect, a close
// or reset during the handshake, a name that does not resolve); the output
// address's own error line counts only once the input was opened ("Input
// #0, …"), as a failed capture ends with it too. One thread at a time.
class RefusalWatch {
 public:
  // An error line, without its line ending.
  void Add(std::string_view line);
  // A progress report: the output is open, so the publish was sent.
  // `evidence`: it shows the publish was let go on (IsPublishEvidence).
  void Progress(bool evidence) {
    publishSent_ = true;
    progressed_ = progressed_ || evidence;
  }
  bool Refused() const { return refused_; }
  bool Unreachable() const { return unreachable_ && !refused_; }

 private:
  bool inputOpened_ = false;
  bool publishSent_ = false;
  bool progressed_ = false;
  bool refused_ = false;
  bool unreachable_ = false;
};

}  // namespace ffmpeg
