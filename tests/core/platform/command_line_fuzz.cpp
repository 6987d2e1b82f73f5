// An argument list, quoted into a Windows command line and split again as
// the child would split it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/windows_argv_model.h"
#include "fuzz_check.h"
#include "platform/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NUL separates the arguments (none can hold one); bytes past ASCII stand
  // for characters past ASCII, Japanese among them.
  static const std::wstring program = L"C:\\Program Files\\ffmpeg\\ffmpeg.exe";
  std::vector<std::wstring> argv{program, std::wstring()};
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.emplace_back();
    } else {
      argv.back() += static_cast<wchar_t>(data[i] < 0x80 ? data[i] : 0x3000 + data[i]);
    }
  }

  std::wstring line = L"\"" + program + L"\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    platform::appendQuoted(line, argv[i]);
  }
  const auto split = platformtest::SplitCommandLine(line);
  fuzzcheck::Require(split.has_value(), "the command line is read the same by every parser");
  fuzzcheck::Require(*split == argv, "the child gets exactly our arguments");
  return 0;
}
