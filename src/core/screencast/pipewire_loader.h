#pragma once
// A PipeWireCapture opened through the module that holds PipeWire. The
// client library and what it loads cost start-up time and memory that only
// a Wayland session's capture needs, so the module is loaded the first time
// a capture is opened, and never in an X11 session. Linux only.

#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "screencast/frame_pacer.h"
#include "screencast/pipewire_capture.h"

namespace screencast {

struct PipeWireModule;

class LoadedCapture {
 public:
  // PipeWireCapture::Open in the module, loading it first if need be; fails
  // (closing `fd`) when the module cannot be loaded. Any thread.
  static std::unique_ptr<LoadedCapture> Open(int fd, std::uint32_t node, LatestFrame& sink,
                                             PipeWireCapture::Events events, platform::MaybeError* error);
  // As PipeWireCapture's: no event comes afterwards.
  ~LoadedCapture();
  LoadedCapture(const LoadedCapture&) = delete;
  LoadedCapture& operator=(const LoadedCapture&) = delete;

  // Frames delivered so far. Any thread.
  std::uint64_t Frames() const;

 private:
  LoadedCapture(const PipeWireModule* module, PipeWireCapture* capture)
      : module_(module), capture_(capture) {}
  const PipeWireModule* module_;
  PipeWireCapture* capture_;
};

}  // namespace screencast
