// FFmpeg's progress lines and the line splitting of its error output. The
// lines are captured raw from FFmpeg 5.1 (Debian 12) with several sizes,
// encoders and muxers, x11grab under Xvfb, and outputs to a local RTMP ingest.

#include "ffmpeg/progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ffmpeg {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in ffmpeg beside
// Progress. Inside the unnamed namespace below it would not be found, and a failed comparison
// would lose its named figures.
void PrintTo(const Progress& p, std::ostream* os) {
  *os << "{Frame=" << p.Frame << " FPS=" << p.FPS << " BitrateKbps=" << p.BitrateKbps
      << " OutTimeMs=" << p.OutTimeMs << " Speed=" << p.Speed << " SizeKiB=" << p.SizeKiB
      << " Dropped=" << p.Dropped << " Duplicated=" << p.Duplicated << "}";
}

namespace {

// Fields in the order of the struct; the defaults stand for "not known".
Progress make(std::int64_t frame, double fps, double kbps, std::int64_t ms, double speed, std::int64_t kib,
              std::int64_t dropped = 0, std::int64_t duplicated = 0) {
  // Each field printed above is set, so a test states its whole expectation. Dropped comes before
  // Duplicated here although FFmpeg prints dup first: dup=16 drop=0 is written as 0, 16 at the end
  // of the call.
  Progress p;
  p.Frame = frame;
  p.FPS = fps;
  p.BitrateKbps = kbps;
  p.OutTimeMs = ms;
  p.Speed = speed;
  p.SizeKiB = kib;
  p.Dropped = dropped;
  p.Duplicated = duplicated;
  return p;
}

struct ProgressCase {
  std::string_view line;
  Progress want;
};

TEST(ParseProgress, RealLines) {
  // N/A and zero are kept apart: speed=N/A becomes -1 while speed=0x is a known 0. Lsize counts as
  // size. The time is in milliseconds, so 00:00:02.70 is 2 * 1000 + 700 = 2700. A line that starts
  // with size= is progress without a frame count, so Frame and FPS stay -1.
  const ProgressCase cases[] = {
      // libx264 1280x720 10 fps 1000k to flv: the first report knows no rate
      // yet; the last one is "Lsize" with q=-1.0.
      {"frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=N/A    ",
       make(1, 0.0, -1, 0, -1, 0)},
      {"frame=    6 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    ",
       make(6, 0.0, -1, 0, 0, 0)},
      {"frame=   11 fps= 11 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    ",
       make(11, 11, -1, 0, 0, 0)},
      {"frame=   30 fps=8.3 q=-1.0 Lsize=      88kB time=00:00:02.70 bitrate= 267.0kbits/s speed=0.745x    ",
       make(30, 8.3, 267.0, 2700, 0.745, 88)},
      // 320x240 30 fps to the null muxer: no size, a speed in exponent form.
      {"frame=    1 fps=0.0 q=-0.0 size=N/A time=00:00:00.03 bitrate=N/A speed=3.7e+03x    ",
       make(1, 0.0, -1, 30, 3700, -1)},
      {"frame=   90 fps=0.0 q=-0.0 Lsize=N/A time=00:00:03.00 bitrate=N/A speed= 153x    ",
       make(90, 0.0, -1, 3000, 153, -1)},
      {"frame=   31 fps= 31 q=-0.0 size=N/A time=00:00:01.03 bitrate=N/A speed=1.03x    ",
       make(31, 31, -1, 1030, 1.03, -1)},
      // 10 fps input made 25 fps: duplicated frames.
      {"frame=   27 fps= 27 q=13.0 size=      30kB time=00:00:00.88 bitrate= 278.1kbits/s dup=16 drop=0 "
       "speed=0.872x    ",
       make(27, 27, 278.1, 880, 0.872, 30, 0, 16)},
      // 30 fps input made 5 fps: dropped frames.
      {"frame=    9 fps=6.0 q=11.0 size=N/A time=00:00:01.00 bitrate=N/A dup=0 drop=36 speed=0.664x    ",
       make(9, 6.0, -1, 1000, 0.664, -1, 36, 0)},
      // 1920x1080 with audio at 6000k.
      {"frame=    7 fps=0.0 q=0.0 size=      73kB time=00:00:00.23 bitrate=2563.9kbits/s speed=0.354x    ",
       make(7, 0.0, 2563.9, 230, 0.354, 73)},
      // x11grab of an Xvfb screen to a local RTMP ingest.
      {"frame=    1 fps=0.0 q=12.0 size=       4kB time=00:00:00.00 bitrate=33152.0kbits/s speed=N/A    ",
       make(1, 0.0, 33152.0, 0, -1, 4)},
      {"frame=   29 fps= 11 q=0.0 Lsize=       9kB time=00:00:02.90 bitrate=  24.9kbits/s speed=1.11x    ",
       make(29, 11, 24.9, 2900, 1.11, 9)},
      // Audio only: no frame count.
      {"size=      14kB time=00:00:01.48 bitrate=  78.2kbits/s speed=0.976x    ",
       make(-1, -1, 78.2, 1480, 0.976, 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Comparing optionals makes a line that is not recognised fail like a wrong figure, and
    // nothing dereferences an empty result.
    EXPECT_EQ(ParseProgress(c.line), std::optional<Progress>(c.want));
  }
}

// Forms of later FFmpeg releases and values FFmpeg prints when its clocks
// are not set or its counters run wild.
TEST(ParseProgress, OddValues) {
  // A bad value costs its own field, which falls back to -1, or to 0 for drop and dup. Fractions
  // of a second are cut, not rounded: 01:02:03.4567 is 3723 s and 456 ms, 3723456. 61 minutes make
  // the time unknown, but hours may run to 123456. Units matter: 1.5MiB is 1.5 * 1024 = 1536 KiB,
  // while 12furlongs and a speed without x are unknown.
  const ProgressCase cases[] = {
      {"frame=  123 fps= 10 q=23.0 size=  1024KiB time=00:00:12.30 bitrate= 998.1kbits/s dup=0 drop=3 "
       "speed=1.00x elapsed=0:00:12.31",
       make(123, 10, 998.1, 12300, 1.0, 1024, 3, 0)},
      {"frame=  123 fps=0.0 q=0.0 size=N/A time=-577014:32:22.77 bitrate=N/A speed=N/A",
       make(123, 0.0, -1, -1, -1, -1)},
      {"frame=5 time=-00:00:00.03", make(5, -1, -1, -1, -1, -1)},
      {"frame=5 fps=inf bitrate=infkbits/s speed=infx time=nan", make(5, -1, -1, -1, -1, -1)},
      {"frame=5 fps=nan speed=-1.0x bitrate=-3.0kbits/s", make(5, -1, -1, -1, -1, -1)},
      // Too large for a 64-bit count: unknown, but still a progress line.
      {"frame=99999999999999999999 size=99999999999999999999999kB dup=99999999999999999999",
       make(-1, -1, -1, -1, -1, -1)},
      {"frame=7 time=123456:00:00.00", make(7, -1, -1, 123456LL * 3600 * 1000, -1, -1)},
      {"frame=7 time=9999999999999999:00:00.00", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 time=01:02:03.4567", make(7, -1, -1, 3723456, -1, -1)},
      {"frame=7 time=01:02:03", make(7, -1, -1, 3723000, -1, -1)},
      {"frame=7 time=00:61:00.00", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 time=1:2", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 time=aa:bb:cc.dd", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 time=00:00:01.+5", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 size=1.5MiB", make(7, -1, -1, -1, -1, 1536)},
      {"frame=7 size=12furlongs speed=1.00", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 bitrate=1.5Mbits/s", make(7, -1, 1500, -1, -1, -1)},
      // Figures no whole number can show, once scaled: unknown, not wrong.
      {"frame=7 fps=1e300 bitrate=1e308Mbits/s speed=1e300x", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 bitrate=1e307Mbits/s size=1e308GiB", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 fps=9007199254740992 bitrate=9007199254741Mbits/s", make(7, -1, -1, -1, -1, -1)},
      {"frame=7 fps=9007199254740991 bitrate=9007199254740Mbits/s",
       make(7, 9007199254740991.0, 9007199254740000.0, -1, -1, -1)},
      {"frame=N/A fps=N/A", make(-1, -1, -1, -1, -1, -1)},
      // A field printed without a value does not swallow the next one.
      {"frame=7 fps= q=1.0 drop=2", make(7, -1, -1, -1, -1, -1, 2)},
      {"frame=7 drop=-4 dup=x", make(7, -1, -1, -1, -1, -1)},
      {"frame=\t8\tfps=\t2.5", make(8, 2.5, -1, -1, -1, -1)},
      {"  frame=8", make(8, -1, -1, -1, -1, -1)},
  };
  // Rates have to stay below 2^53, 9007199254740992, after scaling. 9007199254740Mbits/s is
  // 9007199254740000 kbit/s and fits; one Mbit more gives 9007199254741000 and is unknown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseProgress(c.line), std::optional<Progress>(c.want));
  }
}

// The first field decides: fps= or time= in front is not progress, nor is frame= followed by
// letters. A leading size= is not enough either, since size=1920x1080:rate=30': begins as an
// audio-only report does and has to be turned away.
TEST(ParseProgress, OtherLinesAreNotProgress) {
  for (std::string_view line : {
           "",
           "frame",
           "frame=",
           "frame=abc fps=1",
           "frames=10",
           "fps=10 frame=1",
           "time=00:00:01.00",
           "size=1920x1080:rate=30':",
           "Input #0, lavfi, from 'testsrc=size=1280x720:rate=10':",
           "  Stream #0:0: Video: rawvideo (RGB[24] / 0x18424752), rgb24, 1280x720 [SAR 1:1 DAR 16:9], 10 "
           "tbr",
           "[libx264 @ 0x56389ad55880] frame I:1     Avg QP:20.00  size: 13200",
           "video:40kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown",
           "rtmp://127.0.0.1:1/live/key: Connection refused",
           "=== frame=1",
       }) {
    // The result must be empty, not a Progress full of -1; frame=N/A gives the latter and still
    // counts as a report.
    EXPECT_EQ(ParseProgress(line), std::nullopt) << line;
  }
}

// Plays a pipe that delivers chunk bytes per read and collects the lines. chunk must be at least
// 1, or the loop would not advance. With flush false a last line without a break is left out.
std::vector<std::string> splitInChunks(std::string_view bytes, std::size_t chunk, bool flush = true) {
  std::vector<std::string> lines;
  LineSplitter s;
  const auto onLine = [&](std::string_view l) { lines.emplace_back(l); };
  for (std::size_t i = 0; i < bytes.size(); i += chunk) s.Feed(bytes.substr(i, chunk), onLine);
  if (flush) s.Flush(onLine);
  return lines;
}

// A break of two bytes is the hard case: with a chunk of 1 its \r and \n arrive in separate reads,
// and the \n must not produce an empty line.
TEST(LineSplitter, EndsLinesAtEveryKindOfBreakAndSkipsEmptyOnes) {
  struct Case {
    std::string_view bytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"frame=1\rframe=2\rframe=3\n", {"frame=1", "frame=2", "frame=3"}},
      {"\n\r\n\r\r\na\n\n\nb", {"a", "b"}},
      {"no end", {"no end"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Running to size + 1 covers a read that holds the input exactly and one with room to spare.
    // For the empty input it still leaves chunk 1, where only Flush runs.
    for (std::size_t chunk = 1; chunk <= c.bytes.size() + 1; ++chunk) {
      EXPECT_EQ(splitInChunks(c.bytes, chunk), c.want) << "chunk " << chunk << " of \"" << c.bytes << "\"";
    }
  }
}

TEST(LineSplitter, AnUnendedLineWaitsForItsEnd) {
  LineSplitter s;
  std::vector<std::string> lines;
  const auto onLine = [&](std::string_view l) { lines.emplace_back(l); };
  s.Feed("frame=  1 fps=0.0", onLine);
  EXPECT_TRUE(lines.empty());
  s.Feed(" q=0.0\rframe=", onLine);
  EXPECT_EQ(lines, std::vector<std::string>{"frame=  1 fps=0.0 q=0.0"});
  // Reset drops the held frame= without reporting it. The next line is therefore the two blanks
  // and the 2 alone; without the drop it would begin with frame=.
  s.Reset();
  s.Feed("  2\rok\n", onLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"frame=  1 fps=0.0 q=0.0", "  2", "ok"}));
  // The last line ended with its own break, so nothing is held and Flush must not call back; the
  // count stays 3.
  s.Flush(onLine);
  EXPECT_EQ(lines.size(), 3u);
}

TEST(LineSplitter, KeepsTheFirstMaxLineBytesOfAnOverlongLine) {
  const std::string longLine(LineSplitter::MaxLine * 3 + 7, 'x');
  // The excess is dropped up to the break, not returned as further lines, and the b shows that the
  // break ends the dropping. The second long line has no break and comes out through Flush, cut
  // just the same.
  const std::string bytes = "a\n" + longLine + "\r\nb\n" + longLine;
  const std::vector<std::string> want{"a", std::string(LineSplitter::MaxLine, 'x'), "b",
                                      std::string(LineSplitter::MaxLine, 'x')};
  // Reads one byte below, at and above the limit put the cut at the edge of a read or close to it;
  // the last size hands over everything in one Feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, LineSplitter::MaxLine - 1,
                            LineSplitter::MaxLine, LineSplitter::MaxLine + 1, bytes.size()}) {
    EXPECT_EQ(splitInChunks(bytes, chunk), want) << "chunk " << chunk;
  }
}

// What FFmpeg wrote to its error output while encoding a 30 fps source at
// 5 fps into the null muxer, tail of the run, as it came through the pipe.
constexpr std::string_view droppingRun =
    "Stream mapping:\n"
    "  Stream #0:0 -> #0:0 (rawvideo (native) -> h264 (libx264))\n"
    "[libx264 @ 0x56389ad55880] using SAR=1/1\n"
    "[libx264 @ 0x56389ad55880] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 BMI2 AVX2 "
    "AVX512\n"
    "[libx264 @ 0x56389ad55880] profile High 4:4:4 Predictive, level 2.2, 4:4:4, 8-bit\n"
    "Output #0, null, to 'pipe:':\n"
    "  Metadata:\n"
    "    encoder         : Lavf59.27.100\n"
    "  Stream #0:0: Video: h264, yuv444p(tv, progressive), 640x480 [SAR 1:1 DAR 4:3], q=2-31, 5 fps, 5 tbn\n"
    "    Metadata:\n"
    "      encoder         : Lavc59.37.100 libx264\n"
    "    Side data:\n"
    "      cpb: bitrate max/min/avg: 0/0/0 buffer size: 0 vbv_delay: N/A\n"
    "frame=    1 fps=0.0 q=0.0 size=N/A time=00:00:00.00 bitrate=N/A speed=N/A    \r"
    "frame=    4 fps=0.0 q=0.0 size=N/A time=00:00:00.00 bitrate=N/A dup=0 drop=11 speed=   0x    \r"
    "frame=    7 fps=7.0 q=12.0 size=N/A time=00:00:00.60 bitrate=N/A dup=0 drop=23 speed=0.597x    \r"
    "frame=    9 fps=6.0 q=11.0 size=N/A time=00:00:01.00 bitrate=N/A dup=0 drop=36 speed=0.664x    \r"
    "frame=   10 fps=5.6 q=-1.0 Lsize=N/A time=00:00:02.00 bitrate=N/A dup=0 drop=43 speed=1.12x    \n"
    "video:40kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
    "[libx264 @ 0x56389ad55880] frame I:1     Avg QP:20.00  size: 13200\n"
    "[libx264 @ 0x56389ad55880] frame P:9     Avg QP:12.22  size:  3137\n"
    "[libx264 @ 0x56389ad55880] kb/s:165.73\n";

TEST(LineSplitter, ARealRunSplitAnywhereGivesTheSameProgress) {
  const std::vector<Progress> want{
      make(1, 0.0, -1, 0, -1, -1),           make(4, 0.0, -1, 0, 0, -1, 11),
      make(7, 7.0, -1, 600, 0.597, -1, 23),  make(9, 6.0, -1, 1000, 0.664, -1, 36),
      make(10, 5.6, -1, 2000, 1.12, -1, 43),
  };
  // Sizes go up by 1 to 80, where reads cut inside fields and numbers, then by 97, so 80 is
  // followed by 177. That keeps large reads covered without trying each length of the run.
  for (std::size_t chunk = 1; chunk <= droppingRun.size(); chunk += chunk < 80 ? 1 : 97) {
    std::vector<Progress> got;
    std::size_t lines = 0;
    // No flush, since the run ends in a line break; a line still held here would be missing from
    // the count.
    for (const std::string& line : splitInChunks(droppingRun, chunk, false)) {
      ++lines;
      if (auto p = ParseProgress(line)) got.push_back(*p);
    }
    // 5 progress reports and 17 other lines. The closing frame I:1 and frame P:9 lines count among
    // the 17 because their tag comes first.
    EXPECT_EQ(lines, 22u) << "chunk " << chunk;
    EXPECT_EQ(got, want) << "chunk " << chunk;
  }
}

}  // namespace
}  // namespace ffmpeg

namespace {

TEST(ParseSoundLine, SilenceAndLostSoundInputs) {
  using ffmpeg::SoundLine;
  struct Case {
    const char* line;
    SoundLine want;
  };
  // The tag at the front decides which words count, so silence_start ahead of a silencedetect tag
  // is Other. Failures behind pulse, f32le or dshow mean a lost sound input, also where the tag
  // has the form in#1/pulse. The dshow message about running the graph is an exception and stays
  // Other, as does a tag with no text after it.
  const Case cases[] = {
      {"[silencedetect @ 0x56048eb6a880] silence_start: 12.0213", SoundLine::SilenceStart},
      {"[silencedetect @ 0x56048eb6a880] silence_end: 40.032 | silence_duration: 28.01", SoundLine::SilenceEnd},
      {"[Parsed_silencedetect_1 @ 0x5604] silence_start: 0", SoundLine::SilenceStart},
      {"[silencedetect @ 0x5604] something else", SoundLine::Other},
      {"[pulse @ 0x55d0c8] pa_stream_connect_record() failed: No such entity", SoundLine::Lost},
      {"[in#1/pulse @ 0x55d0c8] Error during demuxing: Input/output error", SoundLine::Lost},
      {"[f32le @ 0x1] Error reading pipe:0", SoundLine::Lost},
      {"[dshow @ 0x1] Could not run graph (sometimes caused by a device already in use by other application)",
       SoundLine::Other},
      {"[dshow @ 0x1] Error opening audio device", SoundLine::Lost},
      // The picture's own inputs and anything that only mentions silence.
      {"[x11grab @ 0x1] Cannot open display :9, error 1.", SoundLine::Other},
      {"[gdigrab @ 0x1] Failed to capture image (error 5)", SoundLine::Other},
      {"silence_start: 3 [silencedetect @ 0x1]", SoundLine::Other},
      {"frame=   10 fps= 10 q=23.0 size=   1024kB time=00:00:01.00 bitrate= 998.1kbits/s speed=1x",
       SoundLine::Other},
      {"[pulse @ 0x1]", SoundLine::Other},
      {"[", SoundLine::Other},
      {"", SoundLine::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(ffmpeg::ParseSoundLine(c.line), c.want) << c.line;
}

TEST(SoundLostCause, DropsTheTagAndKeepsItShort) {
  EXPECT_EQ(ffmpeg::SoundLostCause("[pulse @ 0x55d0c8] pa_simple_new() failed: Connection refused"),
            "pa_simple_new() failed: Connection refused");
  // After the tag come 78 letters and two characters of 3 bytes each in UTF-8. The first of those
  // takes bytes 79 to 81, so a cut after 79 or 80 would leave part of a character; the text ends
  // after 78 instead and the ellipsis is added.
  const std::string cut = ffmpeg::SoundLostCause("[pulse @ 0x1] " + std::string(78, 'a') + "ああ");
  EXPECT_EQ(cut, std::string(78, 'a') + "…") << "never inside a character";
}

}  // namespace
