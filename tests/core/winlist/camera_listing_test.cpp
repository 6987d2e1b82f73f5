// The DirectShow device listing run against the fake FFmpeg placed beside
// this test program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/winlist/camera_regex_model.h"
#include "core/winlist/small_stack.h"
#include "fake_ffmpeg/fake_support.h"
#include "platform/executable_path.h"
#include "winlist/internal.h"

namespace winlist {
namespace {

using namespace std::chrono_literals;

// Tests the parser for FFmpeg's camera listing and the call that runs FFmpeg to obtain one. The
// parser gets fixed, random and very large listings; the fixed and random ones are also compared
// with a regular expression that serves as the reference. The fixture's tests then start a fake
// FFmpeg, steered through environment variables, and check its arguments, both output streams, the
// time limit, the output cap and a program that does not exist. The fake's path borrows the test
// program's own extension, so it fits platforms with and without one.
std::filesystem::path fakeFFmpeg() {
  const auto exe = platform::executablePath();
  EXPECT_TRUE(exe.has_value());
  return exe.value_or("").parent_path() / ("ffmpeg" + exe.value_or("").extension().string());
}

// Shared by the parser table and the fixture's tests. A repeated camera, an alternative name and
// an audio device are mixed in, so a correct parse gives just two names.
const char* const listing =
    "ffmpeg version 6.1 Copyright (c) 2000-2023 the FFmpeg developers\r\n"
    "[in#0 @ 000002a8b7f0c340] \"HD Webcam\" (video)\r\n"
    "[in#0 @ 000002a8b7f0c340]   Alternative name \"@device_pnp_\\\\?\\usb#vid_0c45&pid_6366\"\r\n"
    "[in#0 @ 000002a8b7f0c340] \"内蔵カメラ\" (video)\r\n"
    "[in#0 @ 000002a8b7f0c340] \"マイク (Realtek Audio)\" (audio)\r\n"
    "[in#0 @ 000002a8b7f0c340] \"HD Webcam\" (video)\r\n"
    "Error opening input file dummy.\r\n";

struct Listing {
  const char* what;
  // A std::string rather than a char pointer, because one listing has a zero byte inside a name;
  // the s suffix there keeps the bytes after it.
  std::string output;
  std::vector<std::string> want;
};

// Listings as FFmpeg versions print them, and the corners of the pattern.
std::vector<Listing> listings() {
  using namespace std::string_literals;
  // A name is a non-empty quoted run without a quote or line feed, followed by at least one white
  // space character and then "(video)". A failed try starts again at the next quote, even one that
  // closed the last try: in "a"b" (video) the a is followed by b, so its closing quote opens b,
  // which matches. A line gives at most one name, the leftmost. The old dshow listing has no kind
  // marker and so yields nothing.
  return {
      {"empty", "", {}},
      {"the fake's listing", listing, {"HD Webcam", "内蔵カメラ"}},
      {"old dshow prefix",
       "[dshow @ 000001c2f4a3e1c0] DirectShow video devices (some may be both video and audio devices)\n"
       "[dshow @ 000001c2f4a3e1c0]  \"HD Webcam\"\n"
       "[dshow @ 000001c2f4a3e1c0]     Alternative name \"@device_pnp_\\\\?\\usb#vid_0c45&pid_6366#6&2a\"\n"
       "[dshow @ 000001c2f4a3e1c0] DirectShow audio devices\n"
       "[dshow @ 000001c2f4a3e1c0]  \"Microphone (Realtek Audio)\"\n"
       "dummy: Immediate exit requested\n",
       {}},
      {"newer kind marker with in#0 prefix",
       "ffmpeg version 6.1 Copyright (c) 2000-2023 the FFmpeg developers\n"
       "[in#0 @ 000002a8b7f0c340] \"HD Webcam\" (video)\n"
       "[in#0 @ 000002a8b7f0c340]   Alternative name \"@device_pnp_\\\\?\\usb#vid_0c45&pid_6366\"\n"
       "[in#0 @ 000002a8b7f0c340] \"OBS Virtual Camera\" (none)\n"
       "[in#0 @ 000002a8b7f0c340] \"Microphone (Realtek(R) Audio)\" (audio)\n"
       "[in#0 @ 000002a8b7f0c340]   Alternative name \"@device_cm_{33D9A762-90C8-11D0-BD43}\"\n"
       "Error opening input file dummy.\n",
       {"HD Webcam"}},
      {"dshow prefix with kind marker",
       "[dshow @ 0000021d5c4a0b40] \"Integrated Camera\" (video)\n"
       "[dshow @ 0000021d5c4a0b40] \"USB Capture HDMI\" (video)\n",
       {"Integrated Camera", "USB Capture HDMI"}},
      {"duplicates keep first place",
       "\"B Cam\" (video)\n\"A Cam\" (video)\n\"B Cam\" (video)\n\"A Cam\" (video)\n",
       {"B Cam", "A Cam"}},
      {"japanese", "[in#0 @ 0000] \"内蔵カメラ\" (video)\n", {"内蔵カメラ"}},
      {"crlf",
       "[in#0 @ 0000] \"HD Webcam\" (video)\r\n[in#0 @ 0000] \"Mic\" (audio)\r\n[in#0 @ 0000] \"Cam 2\" "
       "(video)\r\n",
       {"HD Webcam", "Cam 2"}},
      {"no final line feed", "\"Last\" (video)", {"Last"}},
      {"tab and several spaces", "\"Tabbed\"\t (video)\n", {"Tabbed"}},
      {"carriage return and form feed are white space", "\"CR\"\r(video)\n\"FF\"\f(video)\n", {"CR", "FF"}},
      {"vertical tab is not", "\"VT\"\v(video)\n", {}},
      {"no space before marker", "\"Tight\"(video)\n", {}},
      {"empty quotes", "\"\" (video)\n", {}},
      {"quoted text before the name", "\"first\" \"second\" (video)\n", {"second"}},
      {"closing quote opens the next try", "\"a\"b\" (video)\n", {"b"}},
      {"empty quotes before a name", "\"\"\" (video)\n\"\"x\" (video)\n", {"x"}},
      {"leftmost match wins", "\"one\" (video) \"two\" (video)\n", {"one"}},
      {"marker cut short", "\"Cut\" (vide\n\"Cut\" (video\n", {}},
      {"case matters", "\"Loud\" (Video)\n", {}},
      {"quotes split across lines", "\"Broken\n\" (video)\n", {}},
      {"unclosed quote", "\"Open (video)\n", {}},
      {"name that is all white space", "\" \t \" (video)\n", {" \t "}},
      {"parentheses and marker inside the name", "\"Cam (video) 2\" (video)\n", {"Cam (video) 2"}},
      {"NUL bytes are ordinary", "\"a\0b\" (video)\n"s, {"a\0b"s}},
      {"invalid UTF-8 passes through", "\"\xFF\xFE\" (video)\n", {"\xFF\xFE"}},
      {"empty lines only", "\n\n\r\n", {}},
  };
}

TEST(CameraScanner, MatchesThePatternOnEveryListing) {
  for (const auto& l : listings()) {
    SCOPED_TRACE(l.what);
    // The written-out names catch a mistake that the scanner and the reference pattern might
    // share.
    EXPECT_EQ(parseCameraList(l.output), l.want);
    EXPECT_EQ(parseCameraList(l.output), winlisttest::RegexCameraList(l.output));
  }
}

// Random lines over the characters that matter to the pattern, compared with
// the regular expression; a fixed seed keeps a failure reproducible.
TEST(CameraScanner, MatchesThePatternOnRandomLines) {
  // The marker is one whole piece, because single random characters would hardly ever spell it.
  // The cut "(vid" gives near misses.
  static constexpr std::string_view alphabet[] = {"\"",      " ",    "\t", "\r", "\f", "\v",
                                                  "(video)", "(vid", "(",  "a",  "カ", "\n"};
  std::uint32_t state = 12345;
  const auto next = [&state] {
    // Unsigned arithmetic wraps around, so the sequence is the same on every platform.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly: the lowest four have a period of at most
    // 16, and next() % 16 would use just those. Shifting by 8 drops them.
    return state >> 8;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string output;
    // 0 to 15 pieces, so the empty listing comes up as well.
    const std::uint32_t pieces = next() % 16;
    for (std::uint32_t i = 0; i < pieces; ++i) output += alphabet[next() % std::size(alphabet)];
    ASSERT_EQ(parseCameraList(output), winlisttest::RegexCameraList(output)) << output;
  }
}

// A 1 MiB stack is what a Windows thread gets; names this long come only from
// a broken or hostile listing, and must not end the program.
TEST(CameraScanner, HugeLinesNeedNoDeepStack) {
  // Recursing once per character would take 100,000 frames. At only 16 bytes each that is
  // 1,600,000 bytes, more than the 1,048,576 of the stack used below. The reference pattern
  // recurses that way, so these cases are checked against written-out names alone.
  const std::string longName(100000, 'n');
  const std::string quotes(100000, '"');
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"long name", "[in#0 @ 01] \"" + longName + "\" (video)\n", {longName}},
      {"long name without marker", "\"" + longName + "\" (audio)\n", {}},
      {"unclosed long quote", "\"" + longName, {}},
      {"only quotes", quotes + " (video)\n", {}},
      {"long white space run", "\"Cam\"" + std::string(100000, ' ') + "(video)\n", {"Cam"}},
      {"many short tries",
       [] {
         std::string s;
         // Each "x" is followed by a space and another quote instead of the marker, so 20,000
         // tries fail on one line before the last name matches.
         for (int i = 0; i < 20000; ++i) s += "\"x\" ";
         return s + "\"last\" (video)";
       }(),
       {"last"}},
  };
  for (const auto& c : cases) {
    // Starts out empty so that a parse that never ran can be told from one that found no names,
    // which several cases expect.
    std::optional<std::vector<std::string>> got;
    winlisttest::RunOnStack(std::size_t{1} << 20, [&] { got = parseCameraList(c.output); });
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Gives each test its own temporary directory, which holds the fake's record and also serves as a
// place where no FFmpeg exists.
class CameraListing : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fake::MakeTempDir("winlist-cameras");
    record = dir / "record.jsonl";
  }
  void TearDown() override {
    // With an error_code the removal reports failure without throwing, so a leftover file cannot
    // fail the test here.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::filesystem::path record;
};

TEST_F(CameraListing, ParsesWhatTheListingPrintsOnBothStreams) {
  fake::ScopedEnv rec("FAKE_FFMPEG_RECORD", record.string());
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "print");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", listing);
  fake::ScopedEnv out("FAKE_FFMPEG_STDOUT", "[in#0 @ 01] \"Stdout Cam\" (video)\n");

  const auto names = listDshowCameras(fakeFFmpeg(), 30s);
  // stderr is written first, then stdout; one pipe keeps that order.
  EXPECT_EQ(names, (std::vector<std::string>{"HD Webcam", "内蔵カメラ", "Stdout Cam"}));
  // One inner list means one start, with exactly these arguments in this order.
  EXPECT_EQ(fake::ReadRecord(record),
            (std::vector<std::vector<std::string>>{{"-list_devices", "true", "-f", "dshow", "-i", "dummy"}}));
}

TEST_F(CameraListing, NothingPrintedNoCameras) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "exit");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", std::nullopt);
  fake::ScopedEnv out("FAKE_FFMPEG_STDOUT", std::nullopt);
  EXPECT_TRUE(listDshowCameras(fakeFFmpeg(), 30s).empty());
}

TEST_F(CameraListing, HungListingIsKilledAndWhatCameCounts) {
  // In this mode the fake prints the listing and then stays alive, so only the time limit can end
  // the call.
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", listing);
  const auto begin = std::chrono::steady_clock::now();
  const auto names = listDshowCameras(fakeFFmpeg(), 1500ms);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(names, (std::vector<std::string>{"HD Webcam", "内蔵カメラ"}));
  // The lower bound shows that the call really waited for the limit, and that the names came from
  // a child that had not ended by itself.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 60s);  // returned at all: the listing was ended
}

// A child that floods its output: what came within the first MiB counts, a
// name printed after it is never seen.
TEST_F(CameraListing, OutputBeyondTheCapIsNotParsed) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "exit");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", listing);
  // Twice the cap, so the filler alone pushes the late name out of reach, however long the listing
  // before it is.
  fake::ScopedEnv spam("FAKE_FFMPEG_SPAM", std::to_string(listingCap * 2));
  fake::ScopedEnv late("FAKE_FFMPEG_EXIT_OUTPUT", "[in#0 @ 01] \"After The Cap\" (video)\n");
  EXPECT_EQ(listDshowCameras(fakeFFmpeg(), 60s), (std::vector<std::string>{"HD Webcam", "内蔵カメラ"}));
}

TEST_F(CameraListing, MissingProgramGivesEmptyListAtOnce) {
  const auto begin = std::chrono::steady_clock::now();
  // Tries a full path into the empty directory and then a bare program name, since the two may be
  // looked up differently. Both have to end in an empty list rather than an error.
  EXPECT_TRUE(listDshowCameras(dir / "no-such-ffmpeg", 60s).empty());
  EXPECT_TRUE(listDshowCameras("wrenfield-no-such-program", 60s).empty());
  // Far below the bound: nothing was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

}  // namespace
}  // namespace winlist
