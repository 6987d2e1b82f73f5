#pragma once
// Where the FFmpeg program is found.

#include <filesystem>

namespace ffmpeg {

// "ffmpeg.exe" (Windows) or "ffmpeg" (elsewhere) in the folder of our own
// executable when an entry of that name exists there; otherwise, and when our
// own path is unknown, the bare name "ffmpeg", which the process layer
// resolves through the search path. Looked up anew at every call; call it
// right before each launch. Any thread; never fails.
std::filesystem::path FFmpegPath();

// Whether a launch would find FFmpeg now: FFmpegPath() resolved as the
// process layer resolves a program. Any thread; cheap enough for the UI one.
bool FFmpegFound();

}  // namespace ffmpeg
