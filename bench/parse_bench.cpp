// What reading FFmpeg's error output costs: one hour of a stream as FFmpeg
// prints it (the banner, two progress reports a second, the end of a failed
// run) cut into lines, every line parsed for progress and offered to the
// error-line picker, the cause taken at the end. Printed as ns per line and
// as the share of one core at FFmpeg's own rate of two lines a second.
//
//   parse_bench [runs]      default 15 runs; the median is printed

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/error_line.h"
#include "ffmpeg/progress.h"

namespace {

constexpr int linesPerSecond = 2;
constexpr int streamSeconds = 3600;
constexpr std::string_view key = "sk_live_AbC123xyz";
constexpr std::string_view url = "rtmp://live.wrenfield.example/live/sk_live_AbC123xyz";

constexpr std::string_view banner =
    "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
    "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
    "  configuration: --prefix=/usr --extra-version=0+deb12u1 --toolchain=hardened --enable-gpl "
    "--enable-libx264\n"
    "  libavutil      57. 28.100 / 57. 28.100\n"
    "  libavcodec     59. 37.100 / 59. 37.100\n"
    "  libavformat    59. 27.100 / 59. 27.100\n"
    "[x11grab @ 0x5625203e3b00] Stream #0: not enough frames to estimate rate; consider increasing "
    "probesize\n"
    "Input #0, x11grab, from ':0':\n"
    "  Duration: N/A, start: 1765863413.296066, bitrate: 663552 kb/s\n"
    "  Stream #0:0: Video: rawvideo (BGR[0] / 0x524742), bgr0, 1920x1080, 663552 kb/s, 10 fps, 1000k tbn\n"
    "Stream mapping:\n"
    "  Stream #0:0 -> #0:0 (rawvideo (native) -> h264 (libx264))\n"
    "[libx264 @ 0x5603d5ef0c40] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 BMI2 AVX2\n"
    "Output #0, flv, to 'rtmp://live.wrenfield.example/live/sk_live_AbC123xyz':\n"
    "  Metadata:\n"
    "    encoder         : Lavf59.27.100\n";

constexpr std::string_view failedEnd =
    "av_interleaved_write_frame(): Broken pipe\n"
    "    Last message repeated 45 times\n"
    "[flv @ 0x557ca65f1800] Failed to update header with correct duration.\n"
    "Error writing trailer of rtmp://live.wrenfield.example/live/sk_live_AbC123xyz: Broken pipe\n"
    "Error closing file rtmp://live.wrenfield.example/live/sk_live_AbC123xyz: Broken pipe\n"
    "Conversion failed!\n";

// FFmpeg writes each report in one write; a read of the pipe gets one each.
std::vector<std::string> ffmpegWrites() {
  std::vector<std::string> writes{std::string(banner)};
  char line[256];
  for (int i = 1; i <= streamSeconds * linesPerSecond; ++i) {
    const int frames = i * 5;
    const int centis = i * 50;
    std::snprintf(line, sizeof line,
                  "frame=%5d fps= 10 q=23.0 size=%8dkB time=%02d:%02d:%02d.%02d bitrate= 998.1kbits/s dup=0 "
                  "drop=%d speed=1.00x    \r",
                  frames, frames * 12, centis / 360000, centis / 6000 % 60, centis / 100 % 60, centis % 100,
                  i / 100);
    writes.emplace_back(line);
  }
  writes.emplace_back(failedEnd);
  return writes;
}

struct result {
  double seconds = 0;
  std::size_t lines = 0;
  std::size_t progress = 0;
  std::string cause;
};

result readAll(const std::vector<std::string>& reads) {
  const auto start = std::chrono::steady_clock::now();
  result r;
  ffmpeg::LineSplitter splitter;
  ffmpeg::ErrorLinePicker picker;
  picker.SetSecrets(std::string(url), std::string(key));
  const auto onLine = [&](std::string_view line) {
    ++r.lines;
    if (ffmpeg::ParseProgress(line)) ++r.progress;
    picker.Add(line);
  };
  for (const std::string& bytes : reads) splitter.Feed(bytes, onLine);
  splitter.Flush(onLine);
  r.cause = picker.Cause();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// The same bytes in reads of `size`, as when the reader falls behind.
std::vector<std::string> rechunked(const std::vector<std::string>& writes, std::size_t size) {
  std::string all;
  for (const std::string& w : writes) all += w;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size(); i += size) out.push_back(all.substr(i, size));
  return out;
}

void report(const char* name, const std::vector<std::string>& reads, int runs) {
  std::vector<double> times;
  result last;
  for (int i = 0; i < runs; ++i) {
    last = readAll(reads);
    times.push_back(last.seconds);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double nsPerLine = median * 1e9 / static_cast<double>(last.lines);
  const double coreShare = nsPerLine * linesPerSecond / 1e9 * 100;
  std::printf(
      "%-26s %7zu lines (%zu progress) in %7.2f ms (min %.2f, max %.2f, n=%d): %6.0f ns/line, %.6f %% of a "
      "core\n",
      name, last.lines, last.progress, median * 1e3, times.front() * 1e3, times.back() * 1e3, runs, nsPerLine,
      coreShare);
  std::printf("%-26s cause: \"%s\"\n", "", last.cause.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const auto writes = ffmpegWrites();
  std::printf("one hour of FFmpeg's error output at %d progress lines a second, median of %d runs\n",
              linesPerSecond, runs);
  report("one read per FFmpeg write", writes, runs);
  report("4 KiB reads", rechunked(writes, 4096), runs);
  report("64 KiB reads", rechunked(writes, 65536), runs);
  return 0;
}
