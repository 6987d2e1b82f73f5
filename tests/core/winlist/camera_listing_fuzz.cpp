// FFmpeg's device listing as it comes from the child: any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "core/winlist/camera_regex_model.h"
#include "fuzz_check.h"
#include "winlist/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzcheck::Require;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto names = winlist::parseCameraList(output);

  std::unordered_set<std::string_view> seen;
  for (const auto& name : names) {
    Require(!name.empty(), "names are not empty");
    Require(name.find_first_of("\"\n") == std::string::npos, "names hold no quote or line feed");
    Require(output.find("\"" + name + "\"") != std::string_view::npos, "names are quoted in the output");
    Require(seen.insert(name).second, "names are listed once");
  }

  // The regular expression is the reference; it recurses per character, so
  // it only sees inputs short enough for its stack.
  if (size <= 2048) {
    Require(names == winlisttest::RegexCameraList(output), "the scanner agrees with the pattern");
  }
  return 0;
}
