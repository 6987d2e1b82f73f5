// FFmpeg's error output with the key and the ingest address wherever the
// input says: byte 0 gives the length limit, byte 1 the key's length, then
// the key, then the output, in which each 0x00 byte stands for the key and
// each 0x02 byte for the address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ffmpeg/error_line.h"
#include "ffmpeg/progress.h"
#include "fuzz_check.h"

namespace {

std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Code points of well-formed UTF-8 (no surrogates, nothing past U+10FFFF, no
// overlong forms), or -1.
long utf8Chars(std::string_view s) {
  long n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return -1;
    }
    if (i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return -1;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return -1;  // control characters count as a failure too
    i += len;
  }
  return n;
}

// Whether `key` (lower case) stands in `s` (lower case) as a name of its
// own: at the start or after a blank, "/", "=", "&", a quote, an opening
// bracket, ",", ";", ":" or "…", and at the end or before a blank, "/", "?",
// "#", "&", a quote, a closing bracket, ",", ";", ":", "." or "…". Inside
// other words a short key is only letters of them.
bool standsAsName(const std::string& s, const std::string& key) {
  const std::string ellipsis = "…";
  const auto opens = [&](std::size_t at) {
    if (at == 0) return true;
    if (std::string(" /=&'\"([<,;:").find(s[at - 1]) != std::string::npos) return true;
    return at >= ellipsis.size() && s.compare(at - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
  };
  const auto closes = [&](std::size_t end) {
    if (end == s.size()) return true;
    if (std::string(" /?#&'\")]>,;:.").find(s[end]) != std::string::npos) return true;
    return s.compare(end, ellipsis.size(), ellipsis) == 0;
  };
  for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    if (opens(at) && closes(at + key.size())) return true;
  }
  return false;
}

void check(const ffmpeg::ErrorLinePicker& picker, std::size_t maxChars, const std::string& key,
           const std::string& url) {
  using fuzzcheck::Require;
  const std::string cause = picker.Cause(maxChars);
  const long chars = utf8Chars(cause);
  Require(chars >= 0, "the cause is UTF-8 without control characters");
  Require(static_cast<std::size_t>(chars) <= maxChars, "the cause is at most maxChars characters");
  Require(cause.empty() || (cause.front() != ' ' && cause.back() != ' '), "the cause is trimmed");
  const std::string low = lowered(cause);
  Require(!standsAsName(low, lowered(key)), "the key never shows as a name of its own");
  Require(low.find(lowered(url)) == std::string::npos, "the address never shows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t maxChars = data[0];
  const std::size_t keyLen = std::size_t{data[1]} % 24 + 1;
  if (size < 2 + keyLen) return 0;
  const std::string key(reinterpret_cast<const char*>(data) + 2, keyLen);
  const std::string url = "rtmp://live.wrenfield.example/live/" + key;
  std::string output;
  for (std::size_t i = 2 + keyLen; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0') {
      output += key;
    } else if (c == '\x02') {
      output += url;
    } else {
      output += c;
    }
  }

  ffmpeg::ErrorLinePicker picker;
  picker.SetSecrets(url, key);
  ffmpeg::LineSplitter splitter;
  const auto add = [&](std::string_view line) {
    ffmpeg::ParseProgress(line);
    picker.Add(line);
  };
  splitter.Feed(output, add);
  splitter.Flush(add);
  check(picker, maxChars, key, url);
  check(picker, 60, key, url);
  check(picker, 100000, key, url);
  return 0;
}
