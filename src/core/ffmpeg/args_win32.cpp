#include "ffmpeg/args.h"

namespace ffmpeg {

LaunchArgs PlatformArgs(const capture::Params& p) { return WindowsArgs(p); }

}  // namespace ffmpeg
