// Text from outside the program: the saved choice's file and FFmpeg's list
// of the sound server's sources. The first byte picks which.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "sound/sound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzcheck::Require;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (const auto c = sound::DecodeChoice(text)) {
      Require(!c->UsesMic() || !c->Mic.id.empty(), "a microphone choice names its microphone");
      const auto again = sound::DecodeChoice(sound::EncodeChoice(*c));
      // Names that are not UTF-8 are written replaced, so only valid ones
      // come back whole.
      Require(again.has_value() && again->Source == c->Source, "a choice read back keeps its source");
    }
  } else {
    for (const sound::Mic& m : sound::ParsePulseSources(text)) {
      Require(!m.id.empty() && !m.name.empty(), "every source has a name and a description");
      Require(m.id.find_first_of(" \r\n") == std::string::npos, "a source's name is one word");
      Require(m.name.find('\n') == std::string::npos, "a description is on one line");
    }
  }
  return 0;
}
