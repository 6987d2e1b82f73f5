// The settings file's bytes, as Load would read them, and any bytes as a key
// to save.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzcheck::Require;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // A key read from a file is saved and read back unchanged.
  const config::Config loaded = config::Decode(bytes);
  Require(config::Decode(config::Encode(loaded)).StreamKey == loaded.StreamKey, "a loaded key round-trips");

  // Whatever the key, Save writes a file Load reads; after one pass (bad
  // UTF-8 becomes U+FFFD) the key is stable.
  const std::string file = config::Encode(config::Config{bytes});
  const std::string once = config::Decode(file).StreamKey;
  Require(once.empty() == bytes.empty(), "a saved key is never lost");
  Require(config::Decode(config::Encode(config::Config{once})).StreamKey == once, "a saved key is stable");
  bool ascii = true;
  for (const unsigned char c : bytes) ascii = ascii && c < 0x80;
  if (ascii) Require(once == bytes, "an ASCII key round-trips exactly");

  // The file stays inert wherever it is pasted: no raw markup characters,
  // no control characters beyond the layout's two line feeds.
  Require(file.find_first_of("<>&") == std::string::npos, "no raw < > & in a saved file");
  std::size_t lineFeeds = 0;
  for (const unsigned char c : file) {
    if (c == '\n') ++lineFeeds;
    Require(c >= 0x20 || c == '\n', "no raw control characters in a saved file");
  }
  Require(lineFeeds == 2, "a saved file has three lines");
  return 0;
}
