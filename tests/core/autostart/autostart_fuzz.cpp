// An autostart entry as the desktop or a user may have left it, read as we
// read it; a choice file likewise; and a resume choice with any target,
// through the entry, the choice file and back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/autostart.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Whatever the file holds, reading it ends without harm.
  if (const auto argv = autostart::ParseDesktopEntry(text); argv && !argv->empty()) {
    (void)autostart::ParseResumeArgs(std::vector<std::string>(argv->begin() + 1, argv->end()));
  }

  // Whatever the choice file holds, a choice read from it is written back as
  // the same choice.
  if (const auto c = autostart::DecodeChoice(text)) {
    const auto again = autostart::EncodeChoice(*c);
    fuzzcheck::Require(again.has_value(), "a choice read can be written");
    fuzzcheck::Require(autostart::DecodeChoice(*again) == c, "and reads back the same");
  }

  // The same bytes as a window title: what we write reads back exactly.
  autostart::Choice c{autostart::Kind::Window, std::string(text), size % 2 == 1};
  if (const auto bytes = autostart::EncodeChoice(c)) {
    fuzzcheck::Require(autostart::DecodeChoice(*bytes) == c, "the choice file reads back as written");
  }
  std::vector<std::string> argv{"/opt/Wrenfield Share/wrenfield-share"};
  for (auto& a : autostart::FormatResumeArgs(c)) argv.push_back(std::move(a));
  if (const auto entry = autostart::DesktopEntry(argv)) {
    fuzzcheck::Require(autostart::ParseDesktopEntry(*entry) == argv, "the entry reads back as written");
    if (!c.target.empty()) {
      fuzzcheck::Require(autostart::ParseResumeArgs({argv.begin() + 1, argv.end()}) == c,
                         "the choice survives");
    }
  }
  return 0;
}
