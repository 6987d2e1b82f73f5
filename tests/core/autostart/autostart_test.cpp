// The resume argument and the two forms a registration holds it in, read back
// as a launcher reads them.
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "core/autostart/autostart_hostile.h"
#include "core/platform/windows_argv_model.h"
#include "fake_ffmpeg/fake_support.h"

namespace {

using autostart::Choice;
using autostart::Kind;

// Works for both widths of wchar_t. Where it has 16 bits, surrogate pairs are joined first; where
// it has 32, a character is already whole and skips that step.
std::string utf8(const std::wstring& w) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t cp = static_cast<char32_t>(w[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
      // For the camera emoji, the units D83C DFA5 give 0x10000 + (0x3C << 10) + 0x3A5 = 0x1F3A5.
      // The index moves on past the second unit here.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(w[++i]) - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+30D3 becomes E3 83 93.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Four bytes carry 3, 6, 6 and 6 bits: U+1F3A5 becomes F0 9F 8E A5.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Titles and names as windows and cameras really carry them.
const std::vector<Choice> kChoices{
    {Kind::Desktop, "", false},
    {Kind::Desktop, "", true},
    {Kind::Monitor, "メイン (1920x1080)", false},
    {Kind::Window, "Untitled - Notepad", false},
    {Kind::Window, "say \"hi\" — 'there'", true},
    {Kind::Window, "C:\\Users\\me\\file.txt - Editor", false},
    {Kind::Window, "ends in a backslash\\", false},
    {Kind::Window, "\\\\server\\share\\\"quoted\\\"", false},
    {Kind::Window, "100% done %f %U %%", false},
    {Kind::Window, "$HOME `id` ; rm -rf / & echo | cat > x < y (a) *?#~", false},
    {Kind::Window, "配信テスト　全角スペース", false},
    {Kind::Window, "tab\there\nnew line\r", false},
    {Kind::Window, "   leading and trailing   ", false},
    {Kind::Window, "--resume desktop", false},
    {Kind::Window, "key=value", false},
    {Kind::Window, "emoji 🎥 outside the BMP", false},
    {Kind::Camera, "USB カメラ (046d:0825)", true},
};

TEST(ResumeArgs, FormatsAndParsesBack) {
  for (const auto& c : kChoices) {
    SCOPED_TRACE(c.target);
    const auto args = autostart::FormatResumeArgs(c);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), autostart::ResumeFlag);
    EXPECT_EQ(autostart::ParseResumeArgs(args), c);
  }
  // The target stays one argument, spaces included, and "--gpu" appears only when the choice asks
  // for it.
  EXPECT_EQ(autostart::FormatResumeArgs({Kind::Window, "a b", true}),
            (std::vector<std::string>{"--resume", "window", "--target", "a b", "--gpu"}));
  // A default Choice is the desktop without the GPU, and the desktop has no target to write.
  EXPECT_EQ(autostart::FormatResumeArgs({}), (std::vector<std::string>{"--resume", "desktop"}));
}

TEST(ResumeArgs, AnythingMalformedIsNoResume) {
  // Each row breaks one rule: a mode must follow the flag and be known, a window needs a target
  // that is not empty, the desktop takes none, an option may appear once, and nothing may be left
  // over.
  const std::vector<std::vector<std::string>> bad{
      {},
      {"--resume"},
      {"--resume", "screen"},
      {"--resume", "window"},
      {"--resume", "window", "--target"},
      {"--resume", "window", "--target", ""},
      {"--resume", "desktop", "--target", "x"},
      {"--resume", "camera", "--target", "a", "--target", "b"},
      {"--resume", "desktop", "--gpu", "--gpu"},
      {"--resume", "desktop", "extra"},
      {"--verbose"},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(autostart::ParseResumeArgs(args), std::nullopt) << shown;
  }
  // What comes before the flag is not ours (a launcher's own arguments).
  EXPECT_EQ(autostart::ParseResumeArgs({"-session", "x", "--resume", "monitor", "--target", "m"}),
            (Choice{Kind::Monitor, "m", false}));
}

TEST(DesktopEntry, ExecLineReadsBackEveryChoice) {
  // A space in the second path makes the program itself need quotes, and the third has characters
  // outside ASCII.
  const std::vector<std::string> programs{"/usr/bin/wrenfield-share", "/opt/my apps/wrenfield-share",
                                          "/home/me/ビルド/wrenfield-share"};
  for (const auto& program : programs) {
    for (const auto& c : kChoices) {
      SCOPED_TRACE(program + " / " + c.target);
      std::vector<std::string> argv{program};
      for (auto& a : autostart::FormatResumeArgs(c)) argv.push_back(a);
      const auto value = autostart::DesktopExecValue(argv);
      ASSERT_TRUE(value);
      // A value is one line of the file.
      EXPECT_EQ(value->find_first_of("\n\r\t"), std::string::npos) << *value;
      // Read back twice: here the bare Exec value, below the whole entry with its group and keys
      // around it.
      EXPECT_EQ(autostart::ParseDesktopExecValue(*value), argv) << *value;
      const auto entry = autostart::DesktopEntry(argv);
      ASSERT_TRUE(entry);
      EXPECT_EQ(autostart::ParseDesktopEntry(*entry), argv) << *entry;
    }
  }
}

TEST(DesktopEntry, QuotesAndEscapesAsLaunchersExpect) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  // Two layers of escaping apply. Inside quotes a backslash goes before a quote, backslash or "$";
  // then the file's own rule doubles each backslash. So c:\d becomes c:\\d and then c:\\\\d, four
  // in the file. A line break is only touched by the second layer and gets a single backslash. "%"
  // is doubled without quotes, and an empty argument needs quotes to exist at all.
  const std::vector<Case> cases{
      {{"/usr/bin/w", "--resume", "desktop"}, "/usr/bin/w --resume desktop"},
      {{"/a b/w", "x"}, "\"/a b/w\" x"},
      {{"/w", "50%"}, "/w 50%%"},
      {{"/w", "a\"b"}, "/w \"a\\\\\"b\""},
      {{"/w", "c:\\d"}, "/w \"c:\\\\\\\\d\""},
      {{"/w", "$x"}, "/w \"\\\\$x\""},
      {{"/w", "a\nb"}, "/w \"a\\nb\""},
      {{"/w", ""}, "/w \"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostart::DesktopExecValue(c.argv), c.exec);
  }
  // The literal is split because "b" is a hex digit and would otherwise be read as part of \x01. A
  // control character with no escape refuses the whole line.
  EXPECT_EQ(autostart::DesktopExecValue({"/w", std::string("a\x01"
                                                           "b")}),
            std::nullopt);
  // The byte FF cannot occur in UTF-8, so there is no text to write.
  EXPECT_EQ(autostart::DesktopExecValue({"/w", "\xff"}), std::nullopt);
  // The reader is strict as well: a quote left open, or a reserved character such as ";" outside
  // quotes, gives no arguments at all.
  EXPECT_EQ(autostart::ParseDesktopExecValue("/w \"open"), std::nullopt);
  EXPECT_EQ(autostart::ParseDesktopExecValue("/w a;b"), std::nullopt);
}

TEST(DesktopEntry, DisabledOrForeignEntriesAreNotRegistrations) {
  // The same valid Exec line is used throughout, so whatever is refused below is refused for the
  // lines around it: hidden, switched off for GNOME, another type, or another group.
  const std::string exec = "Exec=/usr/bin/w --resume desktop\n";
  EXPECT_EQ(autostart::ParseDesktopEntry("[Desktop Entry]\nType=Application\n" + exec),
            (std::vector<std::string>{"/usr/bin/w", "--resume", "desktop"}));
  EXPECT_EQ(autostart::ParseDesktopEntry("[Desktop Entry]\nType=Application\nHidden=true\n" + exec),
            std::nullopt);
  EXPECT_EQ(autostart::ParseDesktopEntry(
                "[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=false\n" + exec),
            std::nullopt);
  EXPECT_EQ(autostart::ParseDesktopEntry("[Desktop Entry]\nType=Link\n" + exec), std::nullopt);
  EXPECT_EQ(autostart::ParseDesktopEntry("[Other]\nType=Application\n" + exec), std::nullopt);
}

TEST(RunValue, CommandLineToArgvReadsBackEveryChoice) {
  const std::vector<std::string> programs{"C:\\Program Files\\Wrenfield Share\\wrenfield-share.exe",
                                          "C:\\Users\\山田\\wrenfield-share.exe", "D:\\w.exe"};
  for (const auto& program : programs) {
    for (const auto& c : kChoices) {
      SCOPED_TRACE(program + " / " + c.target);
      std::vector<std::string> argv{program};
      for (auto& a : autostart::FormatResumeArgs(c)) argv.push_back(a);
      const auto line = autostart::RunCommandLine(argv);
      ASSERT_TRUE(line);
      // The line is split by a model of the Windows rules, so this test also runs where
      // CommandLineToArgvW does not exist.
      const auto split = platformtest::SplitCommandLine(*line);
      ASSERT_TRUE(split) << utf8(*line);
      std::vector<std::string> back;
      // The line and its words are wide, while the arguments put in were UTF-8, so they are
      // converted before comparing.
      for (const auto& w : *split) back.push_back(utf8(w));
      EXPECT_EQ(back, argv) << utf8(*line);
      EXPECT_EQ(autostart::ParseResumeArgs(std::vector<std::string>(back.begin() + 1, back.end())), c);
    }
  }
  // The length is given because the literal would otherwise end at the null. A command line ends
  // there too, so such an argument cannot be carried and is refused.
  EXPECT_EQ(autostart::RunCommandLine({"C:\\w.exe", std::string("a\0b", 3)}), std::nullopt);
}

// --- the choice file -----------------------------------------------------------

TEST(ChoiceFile, EveryChoiceReadsBackExactly) {
  std::vector<Choice> all = kChoices;
  for (const auto& t : autostarttest::HostileTitles()) all.push_back({Kind::Window, t, true});
  for (const auto& c : all) {
    SCOPED_TRACE(c.target);
    const auto bytes = autostart::EncodeChoice(c);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(autostart::DecodeChoice(*bytes), c) << *bytes;
  }
  // Fixes the exact bytes: the order of the keys, two spaces of indent, a line break at the end.
  // The desktop form below leaves "target" out instead of writing it empty.
  EXPECT_EQ(autostart::EncodeChoice({Kind::Window, "a\"b", true}),
            "{\n  \"mode\": \"window\",\n  \"target\": \"a\\\"b\",\n  \"gpu\": true\n}\n");
  EXPECT_EQ(autostart::EncodeChoice({}), "{\n  \"mode\": \"desktop\",\n  \"gpu\": false\n}\n");
  // Nothing that could not be read back is written.
  EXPECT_EQ(autostart::EncodeChoice({Kind::Window, "\xff", false}), std::nullopt);
  EXPECT_EQ(autostart::EncodeChoice({Kind::Camera, "", false}), std::nullopt);
}

TEST(ChoiceFile, AnythingElseIsNoChoice) {
  // The rules on mode and target match those of the arguments. Beyond them, a value of the wrong
  // type, a cut-off object, a byte order mark in front or a target that is not UTF-8 each make the
  // whole file no choice.
  const std::vector<std::string> bad{
      "",
      "{}",
      "[]",
      "null",
      "{\"mode\": \"screen\"}",
      "{\"mode\": 1}",
      "{\"mode\": \"window\"}",
      "{\"mode\": \"window\", \"target\": \"\"}",
      "{\"mode\": \"window\", \"target\": 3}",
      "{\"mode\": \"desktop\", \"target\": \"x\"}",
      "{\"mode\": \"desktop\", \"gpu\": \"yes\"}",
      "{\"mode\": \"desktop\"",
      "\xEF\xBB\xBF{\"mode\": \"desktop\"}",
      "{\"mode\": \"window\", \"target\": \"\xff\"}",
  };
  for (const auto& b : bad) EXPECT_EQ(autostart::DecodeChoice(b), std::nullopt) << b;
  // What a newer program may add does not hurt.
  EXPECT_EQ(autostart::DecodeChoice("{\"mode\": \"camera\", \"target\": \"c\", \"later\": [1]}"),
            (Choice{Kind::Camera, "c", false}));
  // A missing "gpu" reads as false, so this equals the default.
  EXPECT_EQ(autostart::DecodeChoice("{\"mode\": \"desktop\"}"), Choice{});
}

// --- what the program's arguments ask for -------------------------------------

class ResumeRequestTest : public ::testing::Test {
 protected:
  // Both variables point into the temporary folder, XDG_CONFIG_HOME for Linux and AppData for
  // Windows, so that the test does not read or write the user's own settings.
  ResumeRequestTest()
      : dir(fake::MakeTempDir("wrenfield-resume")),
        xdg("XDG_CONFIG_HOME", (dir / "config").string()),
        appData("AppData", (dir / "config").string()) {}
  ~ResumeRequestTest() override {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Spelled out here and not asked of the program, so a change of the file's place or name fails
  // the test.
  std::filesystem::path choiceFile() const { return dir / "config" / "WrenfieldShare" / "autostart.json"; }

  // Must stay declared before the variables below: members are initialised in this order, and
  // their values are built from `dir`.
  std::filesystem::path dir;
  fake::ScopedEnv xdg, appData;
};

TEST_F(ResumeRequestTest, TheRegistrationsFormReadsTheChoiceFileBesideTheSettings) {
  using autostart::ResumeFromArgs;
  using autostart::ResumeRequest;
  // Three outcomes are told apart: no resume asked for (monostate), a choice, or an error with a
  // message.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ResumeFromArgs({})));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ResumeFromArgs({"--verbose"})));
  // No file yet: said, not guessed.
  auto r = ResumeFromArgs({"--resume"});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(r));
  EXPECT_EQ(std::get<platform::Error>(r).message(), autostart::MsgChoiceUnreadable);

  for (const auto& title : autostarttest::HostileTitles()) {
    const Choice c{Kind::Window, title, true};
    // SaveChoice returns an error or nothing, so nullopt here means it was written. Each round
    // overwrites the file of the one before.
    ASSERT_EQ(autostart::SaveChoice(c), std::nullopt);
    EXPECT_EQ(ResumeFromArgs({"--resume"}), ResumeRequest(c)) << title;
    EXPECT_EQ(autostart::LoadChoice(), c);
  }
  // Beside config.json, never inside it: the settings are not touched.
  EXPECT_TRUE(std::filesystem::exists(choiceFile()));
  EXPECT_FALSE(std::filesystem::exists(choiceFile().parent_path() / "config.json"));
  // Written whole and renamed: no temporary file is left.
  EXPECT_FALSE(std::filesystem::exists(choiceFile().string() + ".tmp"));

  // The hand-typed form needs no file; a malformed one is said.
  EXPECT_EQ(ResumeFromArgs({"--resume", "camera", "--target", "c"}), ResumeRequest(Choice{Kind::Camera, "c"}));
  // Once the flag is there, bad arguments are an error and do not count as a plain start. The
  // choice saved above is not used in their place.
  r = ResumeFromArgs({"--resume", "window"});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(r));
  EXPECT_EQ(std::get<platform::Error>(r).message(), autostart::MsgResumeArgsMalformed);

  // A damaged file is no choice.
  std::ofstream(choiceFile(), std::ios::binary | std::ios::trunc) << "{\"mode\": \"window\", \"tar";
  // The text stops inside a key, so it is not JSON. The same damage is an error for a start with
  // "--resume" but simply no choice for LoadChoice.
  EXPECT_TRUE(std::holds_alternative<platform::Error>(ResumeFromArgs({"--resume"})));
  EXPECT_EQ(autostart::LoadChoice(), std::nullopt);
}

// --- which program paths a launcher reads back ----------------------------------

TEST(ExecUnsafePath, OnlyPathsEveryLinuxLauncherStartsAsWritten) {
  // Nullopt means the path is accepted. Spaces, Japanese and ; = ~ # ( ) & all pass, as quoting is
  // enough to carry them.
  for (const char* ok : {"/usr/bin/wrenfield-share", "/opt/my apps/wrenfield-share", "/home/me/ビルド/w",
                         "/a;b/c=d/e~f/g#h/(i)/j&k/w", "/x/ 配信　全角/w"}) {
    EXPECT_EQ(autostart::ExecUnsafePath(ok), std::nullopt) << ok;
  }
  // These are refused though some could be escaped: "%", a backslash, either quote, "$", a
  // backtick, control characters, and bytes that are not UTF-8.
  for (const char* bad : {"/a%b/w", "/a\\b/w", "/a\"b/w", "/a'b/w", "/a$b/w", "/a`b/w", "/a\nb/w", "/a\x7f/w",
                          "/a\xff/w"}) {
    const auto why = autostart::ExecUnsafePath(bad);
    ASSERT_TRUE(why) << bad;
    // The result is the reason as a message, which must mention autostart in Japanese.
    EXPECT_NE(why->find("自動起動"), std::string::npos) << *why;
  }
}

}  // namespace
