#include "ffmpeg/args.h"

namespace ffmpeg {

LaunchArgs WindowsArgs(const capture::Params& p) { return {capture::BuildArgs(p), std::nullopt}; }

}  // namespace ffmpeg
