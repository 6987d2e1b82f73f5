// The cause of a failure, picked from FFmpeg's error output. The runs below
// are FFmpeg 5.1's (Debian 12) real output, captured raw (only its longest
// banner lines abridged): to a closed port,
// to an unknown host, to a local nginx RTMP ingest that refuses the publish,
// lacks the application, already has the stream or goes away mid-stream,
// with a missing X display or V4L2 device, an encoder that cannot load, a
// bad bitrate and an unknown encoder.

#include "ffmpeg/error_line.h"

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/progress.h"

namespace ffmpeg {
namespace {

// This spelling is repeated by hand inside the captured output below, so a change here must be
// made there too. Otherwise the runs would hand the picker a key their text never shows, and the
// checks that it is hidden would prove nothing. The mixed case matters as well, because the checks
// compare without regard to case.
constexpr std::string_view key = "sk_live_AbC123xyz";

// The "ffmpeg version" line is not indented and has no bracketed prefix, so it looks like the
// unknown top-level lines that count as a trailer. The "finished well" run starts with this text
// and wants an empty cause, which holds only if the picker passes that line over.
constexpr std::string_view banner =
    "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
    "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
    "  configuration: --prefix=/usr --extra-version=0+deb12u1 --toolchain=hardened "
    "--libdir=/usr/lib/x86_64-linux-gnu --incdir=/usr/include/x86_64-linux-gnu --arch=amd64 --enable-gpl "
    "--disable-stripping --enable-gnutls --enable-libx264 --enable-shared\n"
    "  libavutil      57. 28.100 / 57. 28.100\n"
    "  libavcodec     59. 37.100 / 59. 37.100\n"
    "  libavformat    59. 27.100 / 59. 27.100\n"
    "  libavdevice    59.  7.100 / 59.  7.100\n"
    "  libavfilter     8. 44.100 /  8. 44.100\n"
    "  libswscale      6.  7.100 /  6.  7.100\n"
    "  libswresample   4.  7.100 /  4.  7.100\n"
    "  libpostproc    56.  6.100 / 56.  6.100\n";

// Only runs whose input opened include this block; those that fail on the display or the video
// device go straight from the banner to their error. It mixes an unindented heading with indented
// detail, and neither may become the cause.
constexpr std::string_view lavfiInput =
    "Input #0, lavfi, from 'testsrc=size=320x240:rate=10':\n"
    "  Duration: N/A, start: 0.000000, bitrate: N/A\n"
    "  Stream #0:0: Video: rawvideo (RGB[24] / 0x18424752), rgb24, 320x240 [SAR 1:1 DAR 4:3], 10 tbr, 10 "
    "tbn\n";

// The progress lines at the end finish with a carriage return and no newline. In the refused
// publish the next piece is "av_interleaved_write_frame(): Broken pipe", so the splitter has to
// end a line at "\r" too, or that cause would be glued to the last "frame=" text. The address here
// is fixed, so runs on another port or application share only the key with it.
constexpr std::string_view flvOutput =
    "Stream mapping:\n"
    "  Stream #0:0 -> #0:0 (rawvideo (native) -> h264 (libx264))\n"
    "[libx264 @ 0x5603d5ef0c40] using SAR=1/1\n"
    "[libx264 @ 0x5603d5ef0c40] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 BMI2 AVX2\n"
    "[libx264 @ 0x5603d5ef0c40] profile High 4:4:4 Predictive, level 1.3, 4:4:4, 8-bit\n"
    "[libx264 @ 0x5603d5ef0c40] 264 - core 164 r3095 baee400 - H.264/MPEG-4 AVC codec - Copyleft 2003-2022 - "
    "http://www.videolan.org/x264.html - options: cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113\n"
    "Output #0, flv, to 'rtmp://127.0.0.1:19351/live/sk_live_AbC123xyz':\n"
    "  Metadata:\n"
    "    encoder         : Lavf59.27.100\n"
    "  Stream #0:0: Video: h264 ([7][0][0][0] / 0x0007), yuv444p(tv, progressive), 320x240 [SAR 1:1 DAR "
    "4:3], "
    "q=2-31, 10 fps, 1k tbn\n"
    "    Metadata:\n"
    "      encoder         : Lavc59.37.100 libx264\n"
    "    Side data:\n"
    "      cpb: bitrate max/min/avg: 0/0/0 buffer size: 0 vbv_delay: N/A\n"
    "frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=N/A    \r"
    "frame=    6 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    \r"
    "frame=   11 fps= 11 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    \r"
    "frame=   16 fps= 11 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    \r";

// The encoder prints these while closing, so they come after the real cause, or last of all in a
// run that ended well. Being the latest bracketed lines must not make them win: "finished well"
// ends with them and still wants nothing.
constexpr std::string_view x264Statistics =
    "[libx264 @ 0x5603d5ef0c40] frame I:1     Avg QP:16.85  size:  3161\n"
    "[libx264 @ 0x5603d5ef0c40] frame P:7     Avg QP:14.17  size:   646\n"
    "[libx264 @ 0x5603d5ef0c40] consecutive B-frames: 20.0%  0.0%  0.0% 80.0%\n"
    "[libx264 @ 0x5603d5ef0c40] mb I  I16..4: 35.7% 38.7% 25.7%\n"
    "[libx264 @ 0x5603d5ef0c40] coded y,u,v intra: 14.4% 13.5% 12.4% inter: 1.3% 1.7% 1.3%\n"
    "[libx264 @ 0x5603d5ef0c40] Weighted P-Frames: Y:0.0% UV:0.0%\n"
    "[libx264 @ 0x5603d5ef0c40] kb/s:39.48\n";

// The rows below fill these fields by position, so their order is part of the table. The name
// serves only to label a failed check.
struct CapturedRun {
  const char* name;
  std::string url;     // the address FFmpeg was given
  std::string output;  // its error output, as it came
  std::string want;    // Cause() with the default length
};

// Nothing is put between the parts, so each piece has to bring its own line ends. Taking views
// lets the shared blocks and the literals of one run stand in the same list, and they are copied
// before the call returns.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// The order matters in one place: the test below takes entry 1 for the unknown host. The rows also
// pin down the choice between lines. "Input/output error" loses to the resolver's message there,
// yet is the cause when the ingest lacks the application and says nothing else. The Windows run's
// "Error number -138 occurred" has to come out as "Connection timed out", and the "Unknown error"
// after it must not replace it.
std::vector<CapturedRun> realRuns() {
  // A string is needed because a literal cannot be joined to a string_view with "+".
  const std::string k(key);
  return {
      {"closed port", "rtmp://127.0.0.1:1/live/" + k,
       concat({banner, lavfiInput,
               "[tcp @ 0x56471b6afe00] Connection to tcp://127.0.0.1:1?tcp_nodelay=0 failed: Connection "
               "refused\n"
               "[rtmp @ 0x56471b6b2a40] Cannot open connection tcp://127.0.0.1:1?tcp_nodelay=0\n"
               "rtmp://127.0.0.1:1/live/sk_live_AbC123xyz: Connection refused\n"}),
       "Connection refused"},
      {"unknown host", "rtmp://no-such-host.invalid/live/" + k,
       concat(
           {banner, lavfiInput,
            "[tcp @ 0x555b43afda80] Failed to resolve hostname no-such-host.invalid: Name or service not "
            "known\n"
            "[rtmp @ 0x555b43b03a00] Cannot open connection tcp://no-such-host.invalid:1935?tcp_nodelay=0\n"
            "rtmp://no-such-host.invalid/live/sk_live_AbC123xyz: Input/output error\n"}),
       "Failed to resolve hostname no-such-host.invalid: Name or se…"},
      // FFmpeg 4.1 built for Windows (run under Wine): CRLF line ends, and
      // network errors by number only.
      {"closed port, Windows build", "rtmp://127.0.0.1:1999/live/" + k,
       concat({"Input #0, gdigrab, from 'desktop':\r\n",
               "  Duration: N/A, start: 1797437335.923658, bitrate: 663556 kb/s\r\n",
               "[tcp @ 0000000000cb9900] Connection to tcp://127.0.0.1:1999 failed: Error number -138 "
               "occurred\r\n",
               "[rtmp @ 0000000000cb9400] Cannot open connection tcp://127.0.0.1:1999\r\n",
               "rtmp://127.0.0.1:1999/live/sk_live_AbC123xyz: Unknown error\r\n"}),
       "Connection to … failed: Connection timed out"},
      {"no NVENC, Windows build", "rtmp://127.0.0.1:1999/live/" + k,
       concat({"Stream mapping:\r\n", "  Stream #0:0 -> #0:0 (bmp (native) -> h264 (h264_nvenc))\r\n",
               "Press [q] to stop, [?] for help\r\n",
               "[h264_nvenc @ 0000000000cb7500] Cannot load nvcuda.dll\r\n",
               "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 - "
               "maybe "
               "incorrect parameters such as bit_rate, rate, width or height\r\n",
               "Conversion failed!\r\n"}),
       "Cannot load nvcuda.dll"},
      {"window not found, Windows build", "rtmp://127.0.0.1:1999/live/" + k,
       concat({"[gdigrab @ 0000000000cb3e80] Can't find window '配信テスト窓', aborting.\r\n",
               "title=配信テスト窓: I/O error\r\n"}),
       "Can't find window '配信テスト窓', aborting."},
      {"no ddagrab, Windows build", "rtmp://127.0.0.1:1999/live/" + k,
       concat({"[AVFilterGraph @ 0000000000cb32c0] No such filter: 'ddagrab'\r\n",
               "Error initializing complex filters.\r\n", "Invalid argument\r\n"}),
       "No such filter: 'ddagrab'"},
      {"ingest has no such application", "rtmp://127.0.0.1:19351/nosuchapp/" + k,
       concat(
           {banner, lavfiInput, "rtmp://127.0.0.1:19351/nosuchapp/sk_live_AbC123xyz: Input/output error\n"}),
       "Input/output error"},
      {"ingest already has the stream", "rtmp://127.0.0.1:19351/open/" + k,
       concat({banner, lavfiInput,
               "[rtmp @ 0x55651e416a40] Server error: Already publishing\n"
               "rtmp://127.0.0.1:19351/open/sk_live_AbC123xyz: Operation not permitted\n"}),
       "Server error: Already publishing"},
      {"ingest refuses the publish", "rtmp://127.0.0.1:19351/live/" + k,
       concat({banner, lavfiInput, flvOutput,
               "av_interleaved_write_frame(): Broken pipe\n"
               "    Last message repeated 19 times\n"
               "[flv @ 0x5603d5eefd00] Failed to update header with correct duration.\n"
               "[flv @ 0x5603d5eefd00] Failed to update header with correct filesize.\n"
               "Error writing trailer of rtmp://127.0.0.1:19351/live/sk_live_AbC123xyz: Broken pipe\n"
               "frame=   20 fps=9.6 q=-1.0 Lsize=      11kB time=00:00:01.70 bitrate=  52.9kbits/s "
               "speed=0.815x    \n"
               "video:10kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
               "6.621199%\n"
               "Error closing file rtmp://127.0.0.1:19351/live/sk_live_AbC123xyz: Broken pipe\n",
               x264Statistics, "Conversion failed!\n"}),
       "av_interleaved_write_frame(): Broken pipe"},
      {"ingest goes away, then a stop", "rtmp://127.0.0.1:19353/open/" + k,
       concat({banner, lavfiInput, flvOutput,
               "av_interleaved_write_frame(): Broken pipe\n"
               "    Last message repeated 45 times\n"
               "[flv @ 0x557ca65f1800] Failed to update header with correct duration.\n"
               "[flv @ 0x557ca65f1800] Failed to update header with correct filesize.\n"
               "Error writing trailer of rtmp://127.0.0.1:19353/open/sk_live_AbC123xyz: Broken pipe\n"
               "frame=   46 fps=9.7 q=-1.0 Lsize=       0kB time=00:00:04.30 bitrate=   0.5kbits/s "
               "speed=0.909x    \n"
               "video:18kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
               "unknown\n"
               "Error closing file rtmp://127.0.0.1:19353/open/sk_live_AbC123xyz: Broken pipe\n"
               "Exiting normally, received signal 15.\n"}),
       "av_interleaved_write_frame(): Broken pipe"},
      {"stopped while streaming well", "rtmp://127.0.0.1:19351/open/" + k,
       concat({banner, lavfiInput, flvOutput,
               "[flv @ 0x55c8c6fbb800] Failed to update header with correct duration.\n"
               "[flv @ 0x55c8c6fbb800] Failed to update header with correct filesize.\n"
               "frame=   16 fps=9.4 q=-1.0 Lsize=       9kB time=00:00:01.30 bitrate=  59.4kbits/s "
               "speed=0.764x    \n"
               "video:9kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
               "6.842047%\n",
               x264Statistics, "Exiting normally, received signal 15.\n"}),
       "Exiting normally, received signal 15."},
      {"finished well", "rtmp://127.0.0.1:19351/open/" + k,
       concat(
           {banner,
            "[x11grab @ 0x5625203e3b00] Stream #0: not enough frames to estimate rate; consider increasing "
            "probesize\n"
            "Input #0, x11grab, from ':0':\n"
            "  Duration: N/A, start: 1765863413.296066, bitrate: 221184 kb/s\n",
            flvOutput,
            "[flv @ 0x55c8c6fbb800] Failed to update header with correct duration.\n"
            "[flv @ 0x55c8c6fbb800] Failed to update header with correct filesize.\n"
            "frame=   29 fps= 11 q=0.0 Lsize=       9kB time=00:00:02.90 bitrate=  24.9kbits/s speed=1.11x   "
            " \n",
            x264Statistics}),
       ""},
      {"no X display", "rtmp://127.0.0.1:19351/open/" + k,
       concat({banner,
               "[x11grab @ 0x55e9183a7980] Cannot open display :97, error 1.\n"
               ":97: Input/output error\n"}),
       "Cannot open display :97, error 1."},
      {"no V4L2 device", "rtmp://127.0.0.1:19351/open/" + k,
       concat({banner,
               "[video4linux2,v4l2 @ 0x5561ea8b1980] Cannot open video device /dev/video9: No such file or "
               "directory\n"
               "/dev/video9: No such file or directory\n"}),
       "/dev/video9: No such file or directory"},
      {"NVENC without a GPU", "rtmp://127.0.0.1:19351/open/" + k,
       concat({banner, lavfiInput,
               "Stream mapping:\n"
               "  Stream #0:0 -> #0:0 (rawvideo (native) -> h264 (h264_nvenc))\n"
               "[h264_nvenc @ 0x55b15bfa2c00] Cannot load libcuda.so.1\n"
               "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 - "
               "maybe "
               "incorrect parameters such as bit_rate, rate, width or height\n"
               "Conversion failed!\n"}),
       "Cannot load libcuda.so.1"},
      {"bad bitrate", "rtmp://127.0.0.1:19351/open/" + k,
       concat(
           {banner, lavfiInput,
            "Stream mapping:\n"
            "  Stream #0:0 -> #0:0 (rawvideo (native) -> h264 (libx264))\n"
            "[libx264 @ 0x555a2d0efbc0] [Eval @ 0x7ffc63a03ab0] Invalid chars 'x' at the end of expression "
            "'1000x'\n"
            "[libx264 @ 0x555a2d0efbc0] Unable to parse option value \"1000x\"\n"
            "[libx264 @ 0x555a2d0efbc0] Error setting option b to value 1000x.\n"
            "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 - "
            "maybe "
            "incorrect parameters such as bit_rate, rate, width or height\n"
            "Conversion failed!\n"}),
       "Error setting option b to value 1000x."},
      {"unknown encoder", "rtmp://127.0.0.1:19351/open/" + k,
       concat({banner, lavfiInput, "Unknown encoder 'nosuchenc'\n"}), "Unknown encoder 'nosuchenc'"},
  };
}

// Runs one capture through splitter and picker as a stream would arrive, in pieces of the given
// number of bytes. The chunk must be above zero or the loop would not advance. The default of 60
// is the length the wanted texts are written for: the unknown host's message keeps 59 characters
// and the mark makes 60.
std::string causeOf(const CapturedRun& run, std::size_t chunk, std::size_t maxChars = 60) {
  ErrorLinePicker picker;
  // The address and key are handed over before the first line, so no line reaches the picker while
  // it does not know them.
  picker.SetSecrets(run.url, std::string(key));
  LineSplitter splitter;
  const auto add = [&](std::string_view line) { picker.Add(line); };
  // The pieces ignore line ends and characters alike. With a chunk of 1, a CRLF pair and each
  // Japanese character of the window title are spread over several calls, and the result must not
  // change. The last piece may be shorter, since substr stops at the end of the text.
  for (std::size_t i = 0; i < run.output.size(); i += chunk) {
    splitter.Feed(std::string_view(run.output).substr(i, chunk), add);
  }
  // Hands over whatever is left after the last line end. It has to come after the final Feed and
  // before Cause, or an output that stops in mid-line would lose its last words.
  splitter.Flush(add);
  return picker.Cause(maxChars);
}

// Both strings are taken by value because they are lowered in place. An empty needle would be
// found in any text, so callers must pass a real one.
bool containsIgnoringCase(std::string s, std::string needle) {
  // The cast to unsigned char is required: where char is signed, the bytes of "…" or of Japanese
  // text are negative, and tolower is undefined for such values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find(needle) != std::string::npos;
}

TEST(ErrorLinePicker, RealFailuresGiveTheirCauseWithoutTheAddress) {
  for (const CapturedRun& run : realRuns()) {
    SCOPED_TRACE(run.name);
    // One byte at a time, pieces that end in the middle of lines, and large pieces holding many
    // lines. The cause has to be the same for all three.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      const std::string got = causeOf(run, chunk);
      EXPECT_EQ(got, run.want) << "chunk " << chunk;
      // Asks again with room for the whole cause. At 60 characters a key further along the line
      // could be missing just because it was cut off, which would hide a failure to remove it.
      const std::string full = causeOf(run, chunk, 500);
      EXPECT_FALSE(containsIgnoringCase(full, std::string(key))) << full;
      // No cause in this table has a reason to contain "rtmp": the component's bracketed prefix is
      // dropped and the address is removed, so any trace of it means one of the two was left in.
      EXPECT_FALSE(containsIgnoringCase(full, "rtmp")) << full;
    }
  }
  // Shortened only for the status line: the whole cause is there.
  EXPECT_EQ(causeOf(realRuns()[1], 4096, 500),
            "Failed to resolve hostname no-such-host.invalid: Name or service not known");
}

// The lines are views, which is fine for the literals used here. A row built by joining strings
// would leave them pointing at a temporary that is already gone; such rows need an owning type
// like the one used for the secrets.
struct LinesCase {
  const char* name;
  std::vector<std::string_view> lines;
  std::string want;
};

// The rows fix a ranking. A specific line beats a consequence such as "Error while opening
// encoder", which beats a trailer such as "Conversion failed!". Among specific lines the later
// wins, so "404 Not Found" replaces the earlier timeout. Chatter, progress, headings and indented
// lines have no rank at all and leave the cause empty when nothing else came.
TEST(ErrorLinePicker, PrefersTheSpecificCauseThenTheLatest) {
  const LinesCase cases[] = {
      {"a later specific line wins",
       {"[tcp @ 0x1] Connection to tcp://h:1935 failed: Connection timed out",
        "Server returned 404 Not Found"},
       "Server returned 404 Not Found"},
      {"a consequence after the cause does not replace it",
       {"[h264_nvenc @ 0x1] No capable devices found", "Error while opening encoder for output stream #0:0",
        "Conversion failed!"},
       "No capable devices found"},
      {"a consequence beats a generic trailer",
       {"Error opening output file out.flv.", "Error opening output files: Connection refused",
        "Conversion failed!"},
       "Error opening output file out.flv."},
      {"a generic trailer when nothing better came", {"Conversion failed!"}, "Conversion failed!"},
      {"an unknown top-level line counts as a trailer",
       {"At least one output file must be specified"},
       "At least one output file must be specified"},
      {"a component's chatter is not a cause",
       {"[libx264 @ 0x1] using cpu capabilities: MMX2 SSE2Fast",
        "[flv @ 0x1] Failed to update header with "
        "correct filesize."},
       ""},
      {"running-stream warnings are not a cause",
       {"[null @ 0x1] Application provided invalid, non monotonically increasing dts to muxer in stream 0",
        "Past duration 0.999992 too large", "Conversion failed!"},
       "Conversion failed!"},
      {"progress, headings and indented detail are not a cause",
       {"frame=   16 fps= 11 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x",
        "size=      14kB time=00:00:01.48 bitrate=  78.2kbits/s speed=0.976x",
        "Input #0, x11grab, from ':0':", "Output #0, flv, to 'rtmp://h/live/k3y':", "Stream mapping:",
        "    Last message repeated 3 times", "  Stream #0:0: Video: h264", "Press [q] to stop, [?] for help"},
       ""},
      {"FFmpeg 6 and later name the output in their own error line",
       {"[tcp @ 0x1] Connection to tcp://127.0.0.1:1?tcp_nodelay=0 failed: Connection refused",
        "[rtmp @ 0x2] Cannot open connection tcp://127.0.0.1:1?tcp_nodelay=0",
        "[out#0/flv @ 0x3] Error opening output rtmp://127.0.0.1:1/live/k3y: Connection refused",
        "Error opening output file rtmp://127.0.0.1:1/live/k3y.",
        "Error opening output files: Connection refused"},
       "Error opening output …: Connection refused"},
      {"a log level tag is a prefix too",
       {"[error] Could not open video device"},
       "Could not open video device"},
  };
  for (const auto& c : cases) {
    // A new picker for each row, since a cause kept from the row before could outrank this row's
    // lines.
    ErrorLinePicker picker;
    picker.SetSecrets("rtmp://h/live/k3y", "k3y");
    // The lines skip the splitter, so they are written without line ends, as the splitter would
    // deliver them.
    for (std::string_view line : c.lines) picker.Add(line);
    EXPECT_EQ(picker.Cause(), c.want) << c.name;
  }
}

// The line owns its text because many rows are joined from the address and the key at run time.
struct SecretCase {
  const char* name;
  std::string line;
  std::string want;
};

// An address that leads the line goes together with its colon, leaving "Connection refused";
// anywhere else it becomes "…" so that the sentence still reads. The same mark replaces the key
// wherever it stands alone, in either letter case.
TEST(ErrorLinePicker, NoFormOfTheAddressOrKeySurvives) {
  const std::string url = "rtmp://live.wrenfield.example/live/Key-42_zz";
  const std::string k = "Key-42_zz";
  // The last two rows need an order of steps: stray bytes have to go before the key is looked for.
  // "Key-42", a control byte and "_zz" join into the key once the byte is dropped, so a search
  // made earlier would miss it and the cleaning would then put it together. The literal with
  // "\xfe" is split because a hex escape would otherwise swallow the digits "42".
  const SecretCase cases[] = {
      {"the address leading", url + ": Connection refused", "Connection refused"},
      {"the address in other letter case", "RTMP://LIVE.Wrenfield.example/live/KEY-42_ZZ: Connection refused",
       "Connection refused"},
      {"the address inside", "Error writing trailer of " + url + ": Broken pipe",
       "Error writing trailer of …: Broken pipe"},
      {"another rtmp address", "rtmps://other.example:443/app/other: Connection timed out",
       "Connection timed out"},
      {"the address quoted", "Could not open '" + url + "' for writing", "Could not open '…' for writing"},
      {"the key alone", "[rtmp @ 0x1] Server error: stream " + k + " is not allowed",
       "Server error: stream … is not allowed"},
      {"the key quoted, ending a sentence", "[rtmp @ 0x1] unknown stream '" + k + "'. Refused " + k + ".",
       "unknown stream '…'. Refused …."},
      {"the key as a path segment of another address",
       "Cannot open connection http://cdn.example/live/" + k + "/index?x=1",
       "Cannot open connection http://cdn.example/live/…/index?x=1"},
      {"the key as a query value", "Server error: denied app=live&name=" + k + "&t=1",
       "Server error: denied app=live&name=…&t=1"},
      {"the key in other letter case", "[rtmp @ 0x1] no such stream key-42_ZZ", "no such stream …"},
      {"the key split by control characters", "[rtmp @ 0x1] stream Key-42\x07_zz\x1b refused",
       "stream … refused"},
      {"the key split by bytes that are not UTF-8",
       "[rtmp @ 0x1] stream Key-\xff\xfe"
       "42_zz refused",
       "stream … refused"},
  };
  for (const auto& c : cases) {
    ErrorLinePicker picker;
    picker.SetSecrets(url, k);
    picker.Add(c.line);
    // 200 characters is more than any row needs, so what is missing from the result was removed as
    // a secret and not by shortening.
    const std::string got = picker.Cause(200);
    EXPECT_EQ(got, c.want) << c.name;
    // Independent of the wanted text, so a row whose expectation itself contained the key would
    // still fail.
    EXPECT_FALSE(containsIgnoringCase(got, k)) << c.name;
  }
}

// A short key is a letter or two of ordinary words and names: only where it
// stands as a name of its own is it the key.
TEST(ErrorLinePicker, AShortKeyIsCutOnlyWhereItStandsAsTheKey) {
  // The key "e" also ends the host name "live.wrenfield.example". In the resolver's message that
  // letter is followed by ":", which could end a name, but it has "l" before it, so it stays. In
  // "stream e is" and "/live/E?" it is bounded on both sides and goes.
  const std::string url = "rtmp://live.wrenfield.example/live/e";
  const SecretCase cases[] = {
      {"inside words and the host name",
       "[tcp @ 0x1] Failed to resolve hostname live.wrenfield.example: Name or service not known",
       "Failed to resolve hostname live.wrenfield.example: Name or service not known"},
      {"a TCP address goes whole, not letter by letter",
       "[tcp @ 0x1] Connection to tcp://live.wrenfield.example:1935?tcp_nodelay=0 failed: Connection refused",
       "Connection to … failed: Connection refused"},
      {"the address", url + ": Connection refused", "Connection refused"},
      {"the address in other letter case, inside",
       "Error writing trailer of RTMP://LIVE.WRENFIELD.EXAMPLE/LIVE/E: Broken pipe",
       "Error writing trailer of …: Broken pipe"},
      {"the key as a word", "[rtmp @ 0x1] Server error: stream e is not allowed",
       "Server error: stream … is not allowed"},
      {"the key as a segment", "Cannot open http://h/live/E?token=1", "Cannot open http://h/live/…?token=1"},
  };
  for (const auto& c : cases) {
    ErrorLinePicker picker;
    picker.SetSecrets(url, "e");
    picker.Add(c.line);
    EXPECT_EQ(picker.Cause(200), c.want) << c.name;
  }
}

// Shortening puts "…" after what it keeps: a key that began a longer word
// would read as the key, so it goes.
TEST(ErrorLinePicker, ShorteningLeavesNoKeyBeforeItsMark) {
  // The uncut line keeps "abcdef", because there the key is only the start of a longer word. A
  // limit of 11 leaves 10 characters before the mark, "stream abc", which would show exactly the
  // key, so those letters go and "stream …" remains. A limit of 12 leaves "stream abcd", which is
  // not the key, and it stays.
  ErrorLinePicker picker;
  picker.SetSecrets("rtmp://h/live/abc", "abc");
  picker.Add("[rtmp @ 0x1] stream abcdef refused");
  EXPECT_EQ(picker.Cause(200), "stream abcdef refused");
  EXPECT_EQ(picker.Cause(11), "stream …");
  EXPECT_EQ(picker.Cause(12), "stream abcd…");
}

// No secrets are set, so each change comes from the cleaning alone. A tab turns into a blank while
// other control and direction characters vanish, which is why "open" is followed by two blanks.
// Blanks at the start of a line mark it as detail and give no cause, but blanks after a bracketed
// prefix are just trimmed.
TEST(ErrorLinePicker, CleansTheLineForAStatusMessage) {
  const SecretCase cases[] = {
      {"nested context prefixes",
       "[libx264 @ 0x555a2d0efbc0] [Eval @ 0x7ffc63a03ab0] Invalid chars 'x' at the end of expression "
       "'1000x'",
       "Invalid chars 'x' at the end of expression '1000x'"},
      {"a bracket that is not a context", "[y/N] cannot overwrite", "[y/N] cannot overwrite"},
      {"control and direction characters", "Cannot\x01 open\t\xe2\x80\xae display\x7f :9 \xc2\x85 failed",
       "Cannot open  display :9  failed"},
      {"bytes that are not UTF-8", "Cannot open \xc0\xaf\xed\xa0\x80\xf8 device\xe3\x81",
       "Cannot open  device"},
      {"an indented line is detail", "   [x11grab @ 0x1]    Cannot open display   ", ""},
      {"surrounding blanks after a prefix", "[x11grab @ 0x1]    Cannot open display   ",
       "Cannot open display"},
      {"Japanese text", "[dshow @ 0x1] Could not find video device 「内蔵カメラ」",
       "Could not find video device 「内蔵カメラ」"},
  };
  for (const auto& c : cases) {
    ErrorLinePicker picker;
    picker.Add(c.line);
    EXPECT_EQ(picker.Cause(200), c.want) << c.name;
  }
}

// Counts code points of well-formed UTF-8, or -1 when it is not.
long utf8Chars(const std::string& s) {
  // The count goes up once per lead byte, while the index moves on by that character's whole
  // length in the loop body.
  long n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 「 starts with 0xE3 and takes 3 bytes. Zero marks bytes that
    // cannot start a character, namely continuation bytes, 0xC0, 0xC1 and everything from 0xF5 up.
    const std::size_t len = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    // A length of zero must end the count here, since the index would otherwise stay put forever.
    // The second test catches a character cut off at the end and keeps the loop below inside the
    // string.
    if (len == 0 || i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    }
    i += len;
  }
  return n;
}

TEST(ErrorLinePicker, ShortensByCharactersNeverInsideOne) {
  ErrorLinePicker picker;
  picker.Add("[dshow @ 0x1] Could not find video device 「内蔵カメラ（フロント）」 among source devices");
  const std::string line = "Could not find video device 「内蔵カメラ（フロント）」 among source devices";
  const long full = utf8Chars(line);
  // Has to stop the test, because -1 cast to an unsigned size would become an enormous limit for
  // the loop below.
  ASSERT_GT(full, 0);
  // A limit equal to the length, 62 characters here, still returns the whole line: the mark takes
  // up room only when something is cut.
  EXPECT_EQ(picker.Cause(static_cast<std::size_t>(full)), line);
  EXPECT_EQ(picker.Cause(500), line);
  // Tries each limit that forces a cut, so the cut falls once at every position, including between
  // the three-byte characters.
  for (std::size_t max = 1; max < static_cast<std::size_t>(full); ++max) {
    const std::string got = picker.Cause(max);
    EXPECT_LE(utf8Chars(got), static_cast<long>(max)) << max;
    // Also fails on -1, which is what a cut inside a character would give.
    EXPECT_GT(utf8Chars(got), 0) << max;
    // The mark is three bytes long in UTF-8. With a shorter result the subtraction below would
    // wrap around and substr would throw, so the test stops here first.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.substr(got.size() - 3), "…") << max;
  }
  // The text before the bracket is 28 characters with its blank. A limit of 31 leaves 30 for text,
  // hence two more characters and the mark; a limit of 29 leaves just those 28, and the blank at
  // their end is trimmed.
  EXPECT_EQ(picker.Cause(31), "Could not find video device 「内…");
  EXPECT_EQ(picker.Cause(29), "Could not find video device…");  // no blank before the mark
  EXPECT_EQ(picker.Cause(1), "…");
  // There is no room even for the mark, so the result is empty and does not exceed the limit.
  EXPECT_EQ(picker.Cause(0), "");
}

TEST(ErrorLinePicker, ResetForgetsTheLinesButKeepsTheSecrets) {
  ErrorLinePicker picker;
  picker.SetSecrets("rtmp://h/live/abc", "abc");
  picker.Add("Cannot open display :0");
  // Makes sure a cause was there to forget; without it the empty result after Reset would prove
  // nothing.
  ASSERT_EQ(picker.Cause(), "Cannot open display :0");
  picker.Reset();
  EXPECT_EQ(picker.Cause(), "");
  // Added without a second SetSecrets, so the key can be replaced only if Reset left it in place.
  picker.Add("[rtmp @ 0x1] stream abc refused");
  EXPECT_EQ(picker.Cause(), "stream … refused");
}

TEST(ErrorLinePicker, KeepsAtMostOneSplitterLineOfAnOverlongLine) {
  ErrorLinePicker picker;
  const std::string head = "Cannot open ";
  // Goes straight to the picker, so the limit tested is the picker's own and not the splitter's.
  picker.Add(head + std::string(3 * LineSplitter::MaxLine, 'x'));
  const std::string got = picker.Cause(100000);
  // The 12 characters of the opening count towards the limit, so only MaxLine - 12 of the "x"
  // remain. This cut leaves no "…", unlike the shortening done by Cause.
  EXPECT_EQ(got, head + std::string(LineSplitter::MaxLine - head.size(), 'x'));
}

}  // namespace
}  // namespace ffmpeg
