/*
 * Checks what FFmpeg's error output says about a failed publish: the server refused it, the server
 * could not be reached, or the fault lay elsewhere. Single lines go straight to the two line
 * classifiers. Whole runs go through Judge, which hands each line to a RefusalWatch as progress or
 * as text and reads the verdict at the end, so the order of the lines matters. Each run in the
 * table becomes a test of its own, and the last test drives the watch by hand around the moment of
 * the publish.
 */
#include "ffmpeg/refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffmpeg/progress.h"

namespace {

// Single lines: a refusal only in FFmpeg's own RTMP or HTTP words, a close
// only in its network or output code; never in the echo of its input.
TEST(Refusal, TellsTheServerRefusingThePublishFromOtherFaults) {
  struct Case {
    std::string line;
    bool refusal;
    bool closed;
  };
  // Words of refusal count behind an rtmp, rtmps or http tag, in upper or lower case:
  // NetStream.Publish.BadName and netstream.publish.rejected both match. The same words in a
  // window title, a file name or metadata do not. Connection refused is neither kind, as the TCP
  // connect failed before there was a publish to refuse. A close shows as a reset, a broken pipe,
  // an end of file or error number -10054.
  const std::vector<Case> cases{
      {"[rtmp @ 0x55d0] Server error: Already publishing", true, false},
      {"[rtmp @ 0000000000cd42c0] Server error: Already publishing", true, false},
      {"[rtmp @ 0x55d0] Server error: NetStream.Publish.BadName", true, false},
      {"[rtmp @ 0x55d0] netstream.publish.rejected", true, false},
      {"[rtmp @ 0x55d0] NetConnection.Connect.Rejected: unknown name", true, false},
      {"[rtmp @ 0x55d0] Access denied", true, false},
      {"[rtmps @ 0x55d0] 401 Unauthorized", true, false},
      {"[http @ 0x55d0] HTTP error 403 Forbidden", true, false},
      {"rtmp://host/live/k: Operation not permitted", false, false},
      {"[tcp @ 0x55d0] Connection to tcp://127.0.0.1:1935 failed: Connection refused", false, false},
      {"Cannot open display :9, error 1.", false, false},
      {"Unknown encoder 'h264_nvenc'", false, false},
      {"[rtmp @ 0x55d0] Connection reset by peer", false, true},
      {"av_interleaved_write_frame(): Broken pipe", false, true},
      {"rtmp://host/live/k: End of file", false, true},
      {"Error writing trailer of rtmp://host/live/k: Error number -10054 occurred", false, true},
      // What FFmpeg echoes of its input: a window's title, a file's name,
      // their metadata.
      {"Input #0, gdigrab, from 'title=403 Forbidden':", false, false},
      {"Input #0, gdigrab, from 'title=Server error: Access Denied - Connection reset by peer':", false,
       false},
      {"Input #0, matroska,webm, from '/home/u/Access Denied - 403 Forbidden.mkv':", false, false},
      {"    title           : 403 Forbidden", false, false},
      {"[gdigrab @ 0000000000cd42c0] Can't find window 'Unauthorized', aborting.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ffmpeg::IsRefusalLine(c.line), c.refusal);
    EXPECT_EQ(ffmpeg::IsClosedByPeerLine(c.line), c.closed);
  }
}

// Neither means both flags of the watch are off: the fault lay with the capture, or the stream had
// already gone out when it dropped.
enum class Verdict { Refused, Unreachable, Neither };

// GoogleTest prints this name when a verdict differs; an enum class has no stream output of its
// own.
std::ostream& operator<<(std::ostream& os, Verdict v) {
  return os << (v == Verdict::Refused ? "Refused" : v == Verdict::Unreachable ? "Unreachable" : "Neither");
}

// Whole runs, line by line, as the stream manager reads them.
Verdict Judge(const std::vector<std::string>& lines) {
  // A fresh watch for each run, because it remembers what earlier lines said: a reset before the
  // Output line leaves the server unreachable, while one after it is a refusal.
  ffmpeg::RefusalWatch w;
  for (const auto& l : lines) {
    // Progress is tried first, so a line reaches the watch either as figures or as text, in its
    // own place in the run. Sorting the two kinds apart would lose whether a close came before or
    // after the first evidence.
    if (auto p = ffmpeg::ParseProgress(l)) {
      // Not every report is evidence. In Windows41PublishDenied frame=4 with 0kB at time zero
      // comes before the failed write, and the run must still end as Refused. In
      // Linux51DroppedWhileStreaming 610kB over 5.10 s comes before the reset, and the result is
      // Neither.
      w.Progress(ffmpeg::IsPublishEvidence(*p));
    } else {
      w.Add(l);
    }
  }
  // Checked for each run, since the choice below looks at Refused first and would hide an
  // Unreachable set at the same time.
  EXPECT_FALSE(w.Refused() && w.Unreachable());
  // Without an Output line, an address line with an input/output error is enough for Unreachable,
  // as in Linux51ClosedAfterTheHandshake. A capture fault earlier in the run turns the same kind
  // of line into Neither, as in CaptureFailedThenTheAddress.
  return w.Refused() ? Verdict::Refused : w.Unreachable() ? Verdict::Unreachable : Verdict::Neither;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores, which GoogleTest enforces.
struct RunCase {
  const char* name;
  std::vector<std::string> lines;
  Verdict verdict;
};

// Shows a failed run by its name; the lines themselves would bury the message.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, AreJudgedOnWhatTheyMeanForTheKey) { EXPECT_EQ(Judge(GetParam().lines), GetParam().verdict); }

// The echo of the input every run below begins with: a file and a window
// whose names hold words of refusal.
const std::string kFileEcho = "Input #0, matroska,webm, from '/tmp/Access Denied - 403 Forbidden.mkv':";
// These strings have to stay above kRuns. Such objects in one file are initialised in order of
// definition, and kRuns copies them while it is built; placed below it, they would be read before
// they exist.
const std::string kFileTitle = "    title           : 403 Forbidden";
// The title holds a refusal's own words, yet Windows41TcpRefused opens with this line and must
// still come out as Unreachable.
const std::string kWindowEcho = "Input #0, gdigrab, from 'title=403 Forbidden':";

// Debian's FFmpeg 5.1 and the Windows FFmpeg 4.1 and 7.1 as they answered local
// servers that refuse the connection, accept and close it at once, reset it,
// close it after the handshake, deny the publish (nginx-rtmp "deny
// publish") or already have the name publishing; FFmpeg 7's forms of the
// same, which name the output and the stream as their contexts.
const std::vector<RunCase> kRuns = {
    // --- FFmpeg 5.1, Linux
    {"Linux51TcpRefused",
     {kFileEcho, kFileTitle,
      "[tcp @ 0x556e66dc1e80] Connection to tcp://127.0.0.1:19450?tcp_nodelay=0 failed: Connection refused",
      "[rtmp @ 0x556e66dc0940] Cannot open connection tcp://127.0.0.1:19450?tcp_nodelay=0",
      "rtmp://127.0.0.1:19450/live/key: Connection refused"},
     Verdict::Unreachable},
    {"Linux51AcceptedAndClosed",
     {kFileEcho, kFileTitle, "[rtmp @ 0x563c04238940] Cannot read RTMP handshake response",
      "rtmp://127.0.0.1:19451/live/key: Connection reset by peer"},
     Verdict::Unreachable},
    {"Linux51ClosedAfterTheHandshake",
     {kFileEcho, kFileTitle, "rtmp://127.0.0.1:19453/live/key: Input/output error"},
     Verdict::Unreachable},
    {"Linux51PublishDenied",
     {kFileEcho, kFileTitle,
      "Output #0, flv, to 'rtmp://127.0.0.1:19461/live/key':", "av_interleaved_write_frame(): Broken pipe",
      "frame=    1 fps=0.0 q=5.0 size=      17kB time=00:00:00.00 bitrate=139752.0kbits/s speed=0.255x    ",
      "[flv @ 0x55b6b3009f00] Failed to update header with correct duration.",
      "Error writing trailer of rtmp://127.0.0.1:19461/live/key: Broken pipe",
      "Error closing file rtmp://127.0.0.1:19461/live/key: Broken pipe", "Conversion failed!"},
     Verdict::Refused},
    {"Linux51AlreadyPublishing",
     {kFileEcho, kFileTitle, "[rtmp @ 0x55a1719d2940] Server error: Already publishing",
      "rtmp://127.0.0.1:19470/live/dup: Operation not permitted"},
     Verdict::Refused},
    // Published and streamed for seconds, then the network went.
    {"Linux51DroppedWhileStreaming",
     {kFileEcho, "Output #0, flv, to 'rtmp://127.0.0.1:19470/live/key':",
      "frame=   52 fps= 10 q=23.0 size=     610kB time=00:00:05.10 bitrate= 979.8kbits/s speed=   1x    ",
      "av_interleaved_write_frame(): Connection reset by peer",
      "Error writing trailer of rtmp://127.0.0.1:19470/live/key: Connection reset by peer"},
     Verdict::Neither},
    {"Linux51NoDisplay",
     {"[x11grab @ 0x55d0] Cannot open display :9, error 1.", ":9: Input/output error"},
     Verdict::Neither},
    // A capture that failed, then the address's own line: nothing about the
    // connection.
    {"CaptureFailedThenTheAddress",
     {"[x11grab @ 0x55d0c0a1] Cannot open display :9, error 1.",
      "rtmp://127.0.0.1/live/key: Input/output error"},
     Verdict::Neither},
    // --- FFmpeg 4.1, Windows
    {"Windows41TcpRefused",
     {kWindowEcho,
      "[tcp @ 0000000000cd47c0] Connection to tcp://127.0.0.1:19450 failed: Error number -138 occurred",
      "[rtmp @ 0000000000cd42c0] Cannot open connection tcp://127.0.0.1:19450",
      "rtmp://127.0.0.1:19450/live/key: Unknown error"},
     Verdict::Unreachable},
    {"Windows41AcceptedAndClosed",
     {kWindowEcho, "[rtmp @ 0000000000cd42c0] Cannot read RTMP handshake response",
      "rtmp://127.0.0.1:19451/live/key: End of file"},
     Verdict::Unreachable},
    {"Windows41Reset",
     {kWindowEcho, "[rtmp @ 0000000000cd42c0] Cannot write RTMP handshake request",
      "rtmp://127.0.0.1:19452/live/key: Unknown error"},
     Verdict::Unreachable},
    {"Windows41ClosedAfterTheHandshake",
     {kWindowEcho, "rtmp://127.0.0.1:19453/live/key: I/O error"},
     Verdict::Unreachable},
    {"Windows41PublishDenied",
     {kWindowEcho, "Output #0, flv, to 'rtmp://127.0.0.1:19461/live/key':",
      "frame=    4 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    ",
      "av_interleaved_write_frame(): Unknown error",
      "[flv @ 0000000000d0ab00] Failed to update header with correct duration.",
      "Error writing trailer of rtmp://127.0.0.1:19461/live/key: Error number -10054 occurred",
      "Conversion failed!"},
     Verdict::Refused},
    {"Windows41AlreadyPublishing",
     {kWindowEcho, "[rtmp @ 0000000000cd42c0] Server error: Already publishing",
      "rtmp://127.0.0.1:19470/live/dup2: Operation not permitted"},
     Verdict::Refused},
    {"Windows41WindowGone",
     {"[gdigrab @ 0000000000cd42c0] Can't find window '403 Forbidden', aborting.",
      "title=403 Forbidden: I/O error"},
     Verdict::Neither},
    // --- the Windows FFmpeg 7.1 the package carries, under Wine
    {"Windows71TcpRefused",
     {kWindowEcho,
      "[tcp @ 0000000000c87140] Connection to tcp://127.0.0.1:19450?tcp_nodelay=0 failed: Error number -138 occurred",
      "[rtmp @ 0000000000c86fc0] Cannot open connection tcp://127.0.0.1:19450?tcp_nodelay=0",
      "[out#0/flv @ 0000000000c83c00] Error opening output rtmp://127.0.0.1:19450/live/key: Error number -138 occurred",
      "Error opening output file rtmp://127.0.0.1:19450/live/key.",
      "Error opening output files: Error number -138 occurred"},
     Verdict::Unreachable},
    {"Windows71AcceptedAndClosed",
     {kWindowEcho, "[rtmp @ 0000000000c86fc0] Cannot read RTMP handshake response",
      "[out#0/flv @ 0000000000c83c00] Error opening output rtmp://127.0.0.1:19451/live/key: End of file",
      "Error opening output file rtmp://127.0.0.1:19451/live/key.", "Error opening output files: End of file"},
     Verdict::Unreachable},
    {"Windows71PublishDenied",
     {kWindowEcho, "Output #0, flv, to 'rtmp://127.0.0.1:19461/live/key':",
      "[vost#0:0/libx264 @ 0000000000c854c0] Error submitting a packet to the muxer: Error number -10054 occurred",
      "[out#0/flv @ 0000000000c83c00] Error muxing a packet",
      "[out#0/flv @ 0000000000c83c00] Task finished with error code: -10054 (Error number -10054 occurred)",
      "[out#0/flv @ 0000000000c83c00] Terminating thread with return code -10054 (Error number -10054 occurred)",
      "[flv @ 0000000000c83d40] Failed to update header with correct duration.",
      "[out#0/flv @ 0000000000c83c00] Error writing trailer: Error number -10054 occurred",
      "[out#0/flv @ 0000000000c83c00] Error closing file: Error number -10054 occurred",
      "frame=    1 fps=0.0 q=0.0 Lsize=       2KiB time=00:00:00.10 bitrate= 173.9kbits/s speed=0.921x    ",
      "Conversion failed!"},
     Verdict::Refused},
    {"Windows71AlreadyPublishing",
     {kWindowEcho, "[rtmp @ 0000000000c86fc0] Server error: Already publishing",
      "[out#0/flv @ 0000000000c83c00] Error opening output rtmp://127.0.0.1:19461/open/dup: Operation not permitted",
      "Error opening output file rtmp://127.0.0.1:19461/open/dup.", "Error opening output files: Operation not permitted"},
     Verdict::Refused},
    // --- FFmpeg 7 (Linux), from its message formats
    {"FFmpeg7TcpRefused",
     {kFileEcho,
      "[tcp @ 0x5581c0] Connection to tcp://127.0.0.1:1935?tcp_nodelay=0 failed: Connection refused",
      "[rtmp @ 0x5580c0] Cannot open connection tcp://127.0.0.1:1935?tcp_nodelay=0",
      "[out#0/flv @ 0x557fc0] Error opening output rtmp://127.0.0.1/live/key: Connection refused",
      "Error opening output file rtmp://127.0.0.1/live/key.",
      "Error opening output files: Connection refused"},
     Verdict::Unreachable},
    {"FFmpeg7AcceptedAndClosed",
     {kFileEcho, "[rtmp @ 0x5580c0] Cannot read RTMP handshake response",
      "[out#0/flv @ 0x557fc0] Error opening output rtmp://127.0.0.1/live/key: Connection reset by peer",
      "Error opening output files: Connection reset by peer"},
     Verdict::Unreachable},
    {"FFmpeg7PublishDenied",
     {kFileEcho, "Output #0, flv, to 'rtmp://127.0.0.1/live/key':",
      "frame=    1 fps=0.0 q=0.0 size=       0KiB time=00:00:00.00 bitrate=N/A speed=   0x    ",
      "[vost#0:0/libx264 @ 0x55d1c0] Error submitting a packet to the muxer: Broken pipe",
      "[out#0/flv @ 0x55d0c0] Error muxing a packet",
      "[out#0/flv @ 0x55d0c0] Error writing trailer: Broken pipe"},
     Verdict::Refused},
    {"FFmpeg7AlreadyPublishing",
     {kFileEcho, "[rtmp @ 0x5580c0] Server error: Already publishing",
      "[out#0/flv @ 0x557fc0] Error opening output rtmp://127.0.0.1/live/key: Operation not permitted"},
     Verdict::Refused},
};

// Makes one test for each entry of kRuns, such as
// RealOutput/Runs.AreJudgedOnWhatTheyMeanForTheKey/Linux51TcpRefused, so a new run needs only a
// new table entry.
INSTANTIATE_TEST_SUITE_P(RealOutput, Runs, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& p) {
                           // Without this the tests would be numbered, and inserting a run would
                           // shift the numbers of those after it.
                           return std::string(p.param.name);
                         });

// A connection the server closes after the publish and before any evidence
// is its refusal; once the stream went out, it is a drop like any other.
TEST(Refusal, AClosedConnectionIsARefusalOnlyAfterThePublishAndBeforeProgress) {
  ffmpeg::RefusalWatch before;
  // A fault of the capture must leave the watch clear, and must not keep the close further down
  // from being read as the server's.
  before.Add("Cannot open display :9, error 1.");
  EXPECT_FALSE(before.Refused());
  // The Output line marks the publish as begun. From here the reset counts as the server's answer,
  // with no need for a Server error line.
  before.Add("Output #0, flv, to 'rtmp://h/live/k':");
  before.Add("[rtmp @ 0x55d0] Connection reset by peer");
  EXPECT_TRUE(before.Refused());

  ffmpeg::RefusalWatch after;
  // Evidence alone, with no Output line before it, is enough to make the later broken pipe a plain
  // drop, neither Refused nor Unreachable.
  after.Progress(true);
  after.Add("av_interleaved_write_frame(): Broken pipe");
  EXPECT_FALSE(after.Refused());
  EXPECT_FALSE(after.Unreachable());
  // The server's own words outweigh the evidence: a Server error line still turns the watch to
  // Refused after the stream went out.
  after.Add("[rtmp @ 0x55d0] Server error: Already publishing");
  EXPECT_TRUE(after.Refused());
}

}  // namespace
