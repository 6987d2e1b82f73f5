#pragma once
// Tells, from FFmpeg's error output, that the ingest server refused the
// publish (a wrong, revoked or busy stream key, or no right to publish), as
// opposed to a machine, network or encoder fault. Pure: no I/O, no threads.

#include <string_view>

namespace ffmpeg {

// Whether one error line is the server's refusal of the publish: an RTMP
// "Server error: …" (nginx-rtmp's "Already publishing" among them), a
// NetStream.Publish or NetConnection.Connect status naming a rejected, bad or
// unknown name, or words of access denied / unauthorized / forbidden (403).
// Letter case is ignored. Any bytes.
bool IsRefusalLine(std::string_view line);

// Whether a line says the connection was closed or reset by the other end.
// Before the first progress line, that is the server ending the session at
// the publish command, which is how many servers refuse a key.
bool IsClosedByPeerLine(std::string_view line);

// Follows one FFmpeg run: refused once a refusal line came, or a closed
// connection before any progress line. One thread at a time.
class RefusalWatch {
 public:
  // An error line, without its line ending.
  void Add(std::string_view line);
  // A progress report that shows the publish was let go on (IsPublishEvidence).
  void Progressed() { progressed_ = true; }
  bool Refused() const { return refused_; }

 private:
  bool progressed_ = false;
  bool refused_ = false;
};

}  // namespace ffmpeg
