#pragma once
// The screen's frames from a PipeWire stream that the desktop portal handed
// out: connected through the portal's PipeWire remote (a file descriptor)
// to its node, asking for BGRx in shared memory at no more than 10 frames a
// second. Linux only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "screencast/frame_pacer.h"

namespace screencast {

class PipeWireCapture {
 public:
  struct Events {
    // The stream's size, once agreed and at every change. PipeWire's thread.
    std::function<void(int width, int height)> onSize;
    // The stream stopped delivering for good: an error or the remote gone.
    // In words; PipeWire's thread.
    std::function<void(const std::string& why)> onTrouble;
    // The other side paused the stream after it had streamed (a portal
    // session that ended, a backend that died, or only for a moment), and
    // when it streams again. PipeWire's thread.
    std::function<void(bool paused)> onPaused = nullptr;
  };

  // Takes `fd` (closed on failure too), connects to `node` and starts
  // delivering each frame to `sink`. Returns nullptr and sets *error when
  // the stream cannot be set up. Any thread.
  static std::unique_ptr<PipeWireCapture> Open(int fd, std::uint32_t node, LatestFrame& sink, Events events,
                                               platform::MaybeError* error);
  // Disconnects and stops PipeWire's thread; no event comes afterwards.
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // Frames delivered so far. Any thread.
  std::uint64_t Frames() const;

  struct Impl;

 private:
  explicit PipeWireCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace screencast
