#pragma once
// The boundary between the program and the module that holds PipeWire
// (libwrenfield-pipewire.so: pipewire_capture_linux.cpp and its entry). The
// module hands out its capture behind plain functions, so the program calls
// into it without linking PipeWire. Both sides are built together. Linux only.

#include <cstdint>

#include "platform/error.h"
#include "screencast/frame_pacer.h"
#include "screencast/pipewire_capture.h"

namespace screencast {

struct PipeWireModule {
  // PipeWireCapture::Open; the capture is the module's, ended with close.
  PipeWireCapture* (*open)(int fd, std::uint32_t node, LatestFrame& sink, PipeWireCapture::Events events,
                           platform::MaybeError* error);
  void (*close)(PipeWireCapture* capture);
  std::uint64_t (*frames)(const PipeWireCapture* capture);
};

// The module's file, found through the program's run path, and its entry.
inline constexpr const char* PipeWireModuleFile = "libwrenfield-pipewire.so";
inline constexpr const char* PipeWireModuleEntry = "wrenfield_pipewire_module";
using PipeWireModuleEntryFn = const PipeWireModule* (*)();

}  // namespace screencast
