#pragma once
// What both shells do when an unexpected failure is about to end the
// program: report it and stop the stream first, so no FFmpeg is left
// publishing. Process-wide; every function may be called from any thread,
// also from a terminate handler.

#include <exception>
#include <memory>

#include "ffmpeg/stream_manager.h"

namespace session {

// The manager PanicStop stops; kept until the process ends.
void SetPanicStream(std::shared_ptr<ffmpeg::StreamManager> streamMgr);

// Stops the registered stream once, waiting at most ShutdownWait (later
// calls return at once).
void PanicStop();

// Writes what `failure` was to stderr ("terminated" when there is none).
void DescribeFailure(std::exception_ptr failure);

}  // namespace session
