// The platform-neutral parts: text decoding, ordering, monitor numbering and
// labels, and the parsing of FFmpeg's device listing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {
namespace {

struct Utf16Case {
  const char* what;
  std::u16string in;
  std::string want;
};

TEST(DecodeUtf16, Table) {
  const std::vector<Utf16Case> cases = {
      {"empty", u"", ""},
      {"ascii", u"Notepad", "Notepad"},
      {"japanese", u"メモ帳 - 無題", "メモ帳 - 無題"},
      {"pair", u"a\U0001F600b",
       "a\xF0\x9F\x98\x80"
       "b"},
      {"stops at NUL", std::u16string(u"abc\0def", 7), "abc"},
      {"leading NUL", std::u16string(u"\0abc", 4), ""},
      {"lone high then letter", std::u16string{u'a', 0xD83D, u'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {"lone high at end", std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {"lone low", std::u16string{0xDE00, u'x'}, "\xEF\xBF\xBDx"},
      {"reversed pair", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high then NUL", std::u16string{u'a', 0xD83D, 0, 0xDE00}, "a\xEF\xBF\xBD"},
      {"two highs then low", std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"edge of BMP", std::u16string{0xFFFF, 0x0080, 0x07FF, 0x0800},
       "\xEF\xBF\xBF\xC2\x80\xDF\xBF\xE0\xA0\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf16(c.in), c.want) << c.what;
}

TEST(SanitizeUtf8, Table) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"アプリ", "アプリ"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("ab\0cd", 5), "ab"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xE3\x82", fffd + fffd},                        // cut short
      {"\xE3\x82"
       "x",
       fffd + fffd + "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeUtf8(in), want) << in;
}

TEST(DecodeLatin1, WidensHighBytesAndStopsAtNul) {
  EXPECT_EQ(decodeLatin1("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(decodeLatin1(std::string("xterm\0junk", 10)), "xterm");
}

TEST(SortWindows, ByteOrder) {
  std::vector<WindowInfo> w = {{"beta", 1}, {"アプリ", 2}, {"Alpha", 3}, {"beta", 4}, {"Zed", 5}};
  sortWindows(w);
  EXPECT_EQ(Titles(w), (std::vector<std::string>{"Alpha", "Zed", "beta", "beta", "アプリ"}));
  // The handles travel with their titles.
  EXPECT_EQ(w[0].HWND, 3u);
  EXPECT_EQ(w[1].HWND, 5u);
  EXPECT_EQ(w[4].HWND, 2u);
}

TEST(WindowTitles, SameLengthSameOrder) {
  EXPECT_TRUE(Titles({}).empty());
  const std::vector<WindowInfo> w = {{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(Titles(w), (std::vector<std::string>{"b", "a", "b"}));
}

MonitorDescription mon(std::string name, bool primary, int l, int t, int r, int b) {
  MonitorDescription d;
  d.Name = std::move(name);
  d.IsPrimary = primary;
  d.Left = l;
  d.Top = t;
  d.Right = r;
  d.Bottom = b;
  return d;
}

TEST(NumberMonitors, SinglePrimary) {
  const auto got = numberMonitors({mon("\\\\.\\DISPLAY1", true, 0, 0, 1920, 1080)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, 1);
  EXPECT_TRUE(got[0].IsPrimary);
  EXPECT_EQ(got[0].Name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(got[0].X, 0);
  EXPECT_EQ(got[0].Y, 0);
  EXPECT_EQ(got[0].Width, 1920);
  EXPECT_EQ(got[0].Height, 1080);
  EXPECT_EQ(got[0].DisplayName(), "メイン (1920x1080)");
}

TEST(NumberMonitors, PrimaryEnumeratedSecondComesFirst) {
  const auto got = numberMonitors({mon("A", false, 1920, 0, 3200, 1024), mon("B", true, 0, 0, 1920, 1080)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, 2);
  EXPECT_EQ(got[0].DisplayName(), "メイン (1920x1080)");
  EXPECT_EQ(got[1].ID, 1);
  EXPECT_EQ(got[1].DisplayName(), "モニター1 (1280x1024)");
}

TEST(NumberMonitors, FailedDescriptionTakesNoId) {
  const auto got = numberMonitors(
      {mon("A", true, 0, 0, 1920, 1080), std::nullopt, mon("C", false, 1920, 0, 3840, 1080), std::nullopt});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, 1);
  EXPECT_EQ(got[0].Name, "A");
  EXPECT_EQ(got[1].ID, 2);
  EXPECT_EQ(got[1].Name, "C");
  EXPECT_EQ(got[1].DisplayName(), "モニター2 (1920x1080)");
  EXPECT_TRUE(numberMonitors({std::nullopt, std::nullopt}).empty());
}

TEST(NumberMonitors, NegativeEdgesAndOrderWithoutPrimary) {
  const auto got = numberMonitors({mon("R", false, 1920, -200, 3840, 880), mon("L", false, -1280, 0, 0, 1024),
                                   mon("P", true, 0, 0, 1920, 1080)});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "P");
  EXPECT_EQ(got[1].Name, "R");
  EXPECT_EQ(got[1].Y, -200);
  EXPECT_EQ(got[1].Height, 1080);
  EXPECT_EQ(got[2].Name, "L");
  EXPECT_EQ(got[2].X, -1280);
  EXPECT_EQ(got[2].Width, 1280);
  EXPECT_EQ(got[2].DisplayName(), "モニター2 (1280x1024)");
}

TEST(NumberMonitors, SizeIsA32BitDifference) {
  // Edges far apart wrap as the system's 32-bit arithmetic would.
  const auto got = numberMonitors({mon("W", true, -2147483647 - 1, 0, 2147483647, 1)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Width, -1);
  EXPECT_EQ(got[0].X, -2147483648LL);
}

TEST(MonitorDisplayName, Table) {
  struct Case {
    MonitorInfo m;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{1, "\\\\.\\DISPLAY1", true, 0, 0, 1920, 1080}, "メイン (1920x1080)"},
      {{2, "\\\\.\\DISPLAY2", false, 1920, 0, 1280, 1024}, "モニター2 (1280x1024)"},
      {{3, "left", false, -1920, -120, 1920, 1200}, "モニター3 (1920x1200)"},
      {{1, "", false, 0, 0, 800, 600}, "モニター1 (800x600)"},
      {{12, "x", true, -5, 7, 3840, 2160}, "メイン (3840x2160)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.DisplayName(), c.want);
    EXPECT_EQ(c.m.DisplayName(), c.m.DisplayName());
  }
  // Position and name never enter the label.
  MonitorInfo moved = cases[1].m;
  moved.X = -4000;
  moved.Y = 300;
  moved.Name = "other";
  EXPECT_EQ(moved.DisplayName(), cases[1].want);
}

struct CameraCase {
  const char* what;
  std::string output;
  std::vector<std::string> want;
};

TEST(ParseCameraList, Table) {
  const std::vector<CameraCase> cases = {
      {"empty", "", {}},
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
      {"no space before marker", "\"Tight\"(video)\n", {}},
      {"empty quotes", "\"\" (video)\n", {}},
      {"quoted text before the name", "\"first\" \"second\" (video)\n", {"second"}},
      {"case matters", "\"Loud\" (Video)\n", {}},
      {"quotes split across lines", "\"Broken\n\" (video)\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCameraList(c.output), c.want) << c.what;
}

TEST(ParseCameraList, CrlfAndLfGiveTheSameNames) {
  const std::string lf = "[in#0 @ 01] \"Cam A\" (video)\n[in#0 @ 01] \"Cam B\" (video)\n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(parseCameraList(lf), parseCameraList(crlf));
  EXPECT_EQ(parseCameraList(lf).size(), 2u);
}

TEST(CameraLabel, RoundTripsToTheDevice) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Integrated Camera: Integrated C", "/dev/video0"},
      {"UVC Camera (046d:0825)", "/dev/video2"},
      {"Weird (/dev/video9) name", "/dev/video10"},
      {"カメラ", "/dev/video3"},
  };
  for (const auto& [card, path] : cases) {
    const std::string label = cameraLabel(card, path);
    EXPECT_EQ(label, card + " (" + path + ")");
    EXPECT_EQ(cameraDeviceFromLabel(label), path) << label;
  }
  EXPECT_EQ(cameraLabel(std::string("Cam\xFF", 4), "/dev/video1"), "Cam\xEF\xBF\xBD (/dev/video1)");
}

TEST(CameraDeviceFromLabel, OtherTextUnchanged) {
  for (const std::string s :
       {"", "HD Webcam", "/dev/video0", "Cam (video)", "Cam (/dev/video0) extra", "Cam (/dev/)x)"}) {
    EXPECT_EQ(cameraDeviceFromLabel(s), s);
  }
}

}  // namespace
}  // namespace winlist
