// The argument model against the system's own parser, and the quoting
// against both.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/windows_argv_model.h"
#include "platform/command_line.h"

namespace {

using Argv = std::vector<std::wstring>;

Argv systemSplit(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  if (argv == nullptr) {
    ADD_FAILURE() << "CommandLineToArgvW failed: " << GetLastError();
    return {};
  }
  Argv out(argv, argv + argc);
  LocalFree(argv);
  return out;
}

// Random lines over the characters that matter, with a plain program name in
// front; a fixed seed keeps a failure reproducible.
TEST(ArgvModelWin32, AgreesWithCommandLineToArgvW) {
  static constexpr const wchar_t* pieces[] = {L"\"", L"\\", L"\\\\", L" ", L"\t", L"a", L"日", L"\n", L"x y"};
  std::uint32_t state = 2024;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::wstring line = L"\"C:\\p q\\prog.exe\" ";
    const std::uint32_t count = next() % 14;
    for (std::uint32_t i = 0; i < count; ++i) line += pieces[next() % std::size(pieces)];
    const auto model = platformtest::SplitCommandLine(line);
    if (!model) continue;
    ++compared;
    ASSERT_EQ(*model, systemSplit(line)) << testing::PrintToString(line);
  }
  // Most lines are ones the model takes on; the comparison means something.
  EXPECT_GT(compared, 10000);
}

TEST(AppendQuotedWin32, CommandLineToArgvWReadsTheArgumentsBack) {
  const Argv args = {L"",
                     L"plain",
                     L"two words",
                     L"say \"hi\"",
                     L"C:\\my dir\\",
                     L"a\\\\\"b",
                     L"\\\\server\\share\\",
                     L"\"",
                     L"\\\"",
                     L"title=日本語 ウィンドウ",
                     L"tab\tand\nline",
                     L"rtmp://live.example/app/key?a=1&b=2"};
  const std::wstring program = L"C:\\Program Files\\ffmpeg\\ffmpeg.exe";
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : args) {
    line += L' ';
    platform::appendQuoted(line, a);
  }
  Argv want{program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(systemSplit(line), want);
}

}  // namespace
