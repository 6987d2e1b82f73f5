/*
 * Checks how arguments are quoted into a Windows command line, in both directions. One table of
 * arguments and their expected quoted forms feeds the AppendQuoted tests: the first compares the
 * text itself, the others build a full line and split it again with the parser model. The last
 * test holds that model against fixed lines, since a round trip proves little if the model reads
 * wrongly.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/platform/windows_argv_model.h"

namespace {

using Argv = std::vector<std::wstring>;

const std::wstring program = L"C:\\Program Files\\ffmpeg\\ffmpeg.exe";

// appendQuoted adds no separator, so the space is put in here. The program name is quoted by hand
// because its path holds a space.
std::wstring commandLine(const Argv& args) {
  std::wstring cmd = L"\"" + program + L"\"";
  for (const auto& a : args) {
    cmd += L' ';
    platform::appendQuoted(cmd, a);
  }
  return cmd;
}

struct QuoteCase {
  std::wstring arg;
  std::wstring quoted;
};

const std::vector<QuoteCase>& quoteCases() {
  // Quotes are expected only around an empty argument or one holding a blank, tab, line break,
  // vertical tab or quote; an ampersand or a bar stays bare. Before a quote, n backslashes become
  // 2n+1: one becomes three, two become five. At the end of a quoted argument they become 2n,
  // because the closing quote follows.
  static const std::vector<QuoteCase> cases = {
      {L"", L"\"\""},
      {L"plain", L"plain"},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"new\nline", L"\"new\nline\""},
      {L"vertical\vtab", L"\"vertical\vtab\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"\"", L"\"\\\"\""},
      {L"\"\"", L"\"\\\"\\\"\""},
      {L" ", L"\" \""},
      // Backslashes are doubled only where a quote follows them.
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"C:\\my dir\\\\", L"\"C:\\my dir\\\\\\\\\""},
      {L"\\\\server\\share", L"\\\\server\\share"},
      {L"\\", L"\\"},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"a\\b c", L"\"a\\b c\""},
      {L"rtmp://live.example/app/key?a=1&b=2|x^y", L"rtmp://live.example/app/key?a=1&b=2|x^y"},
      {L"video=HD Webcam", L"\"video=HD Webcam\""},
      {L"title=日本語 ウィンドウ", L"\"title=日本語 ウィンドウ\""},
      {L"内蔵カメラ", L"内蔵カメラ"},
      {L"「引用\"」 \\", L"\"「引用\\\"」 \\\\\""},
  };
  return cases;
}

TEST(AppendQuoted, WritesTheExpectedForm) {
  for (const auto& c : quoteCases()) {
    // Starts with text already there, to show that appendQuoted adds to it and puts nothing in
    // between.
    std::wstring cmd = L"x";
    platform::appendQuoted(cmd, c.arg);
    EXPECT_EQ(cmd, L"x" + c.quoted) << testing::PrintToString(c.arg);
  }
}

TEST(AppendQuoted, EveryArgumentReadsBackAlone) {
  for (const auto& c : quoteCases()) {
    // The argument stands twice, between plain ones, so a quote or backslash that spills over
    // shows up in a neighbour.
    const Argv args{L"-i", c.arg, c.arg, L"end"};
    const auto split = platformtest::SplitCommandLine(commandLine(args));
    // No value means the model refused the line, so the quoting must also stay clear of forms that
    // parsers read differently.
    ASSERT_TRUE(split.has_value()) << testing::PrintToString(commandLine(args));
    Argv want{program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(*split, want);
  }
}

TEST(AppendQuoted, AllArgumentsTogetherReadBack) {
  Argv args;
  for (const auto& c : quoteCases()) args.push_back(c.arg);
  const auto split = platformtest::SplitCommandLine(commandLine(args));
  ASSERT_TRUE(split.has_value());
  Argv want{program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(*split, want);
}

// The model against the rules as documented for the C runtime; the Windows
// build checks it against the system's own parser as well.
TEST(ArgvModel, FollowsTheDocumentedRules) {
  struct Case {
    std::wstring line;
    std::optional<Argv> argv;
  };
  // Three backslashes and a quote give one backslash and a literal quote; four and a quote give
  // two, and the quote opens a quoted part. An unclosed quote is accepted in an argument but not
  // in the program name.
  const std::vector<Case> cases = {
      {L"p \"abc\" d e", Argv{L"p", L"abc", L"d", L"e"}},
      {L"p a\\\\b d\"e f\"g h", Argv{L"p", L"a\\\\b", L"de fg", L"h"}},
      {L"p a\\\\\\\"b c d", Argv{L"p", L"a\\\"b", L"c", L"d"}},
      {L"p a\\\\\\\\\"b c\" d e", Argv{L"p", L"a\\\\b c", L"d", L"e"}},
      {L"p \t a\t\tb ", Argv{L"p", L"a", L"b"}},
      {L"p \"\"", Argv{L"p", L""}},
      {L"p \"unclosed arg", Argv{L"p", L"unclosed arg"}},
      {L"\"C:\\a b\\p.exe\" x", Argv{L"C:\\a b\\p.exe", L"x"}},
      {L"C:\\dir\\p.exe", Argv{L"C:\\dir\\p.exe"}},
      // Parsers differ on these; the model refuses them.
      {L"p a\"b\"\" c d", std::nullopt},
      {L"p \"\"\"", std::nullopt},
      {L"\"p\"x a", std::nullopt},
      {L"p\"q\" a", std::nullopt},
      {L"\"unclosed", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platformtest::SplitCommandLine(c.line), c.argv) << testing::PrintToString(c.line);
  }
}

}  // namespace
