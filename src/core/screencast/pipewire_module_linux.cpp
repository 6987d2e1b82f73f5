// The entry of the module that holds PipeWire (see pipewire_module.h).
#include "screencast/pipewire_module.h"

#include <utility>

namespace {

using screencast::PipeWireCapture;

PipeWireCapture* openCapture(int fd, std::uint32_t node, screencast::LatestFrame& sink,
                             PipeWireCapture::Events events, platform::MaybeError* error) {
  // Ownership leaves the unique_ptr as a raw pointer, null on failure, and ends in closeCapture.
  return PipeWireCapture::Open(fd, node, sink, std::move(events), error).release();
}

void closeCapture(PipeWireCapture* capture) { delete capture; }

std::uint64_t framesOf(const PipeWireCapture* capture) { return capture->Frames(); }

// Filled by position, so the order must match PipeWireModule's fields.
const screencast::PipeWireModule kModule{openCapture, closeCapture, framesOf};

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it as spelled in PipeWireModuleEntry.
extern "C" __attribute__((visibility("default"))) const screencast::PipeWireModule*
wrenfield_pipewire_module() {
  return &kModule;
}
