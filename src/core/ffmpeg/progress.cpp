#include "ffmpeg/progress.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace ffmpeg {

namespace {

// std::from_chars only: FFmpeg prints "." decimals whatever our locale says.

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::optional<std::int64_t> wholeInt(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A finite number at the start of `s`; `rest` gets what follows it.
std::optional<double> leadingNumber(std::string_view s, std::string_view& rest) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  rest = s.substr(static_cast<std::size_t>(end - s.data()));
  return v;
}

// A non-negative number followed by exactly one of the given units, scaled.
struct unit {
  std::string_view suffix;
  double scale;
};
template <std::size_t N>
std::optional<double> scaled(std::string_view s, const unit (&units)[N]) {
  std::string_view rest;
  const auto v = leadingNumber(s, rest);
  if (!v || *v < 0) return std::nullopt;
  for (const unit& u : units) {
    if (rest == u.suffix) {
      // A finite number can overflow to infinity once scaled.
      const double scaledValue = *v * u.scale;
      if (!std::isfinite(scaledValue)) return std::nullopt;
      return scaledValue;
    }
  }
  return std::nullopt;
}

// A rate that can be shown as a whole number, as printed.
std::optional<double> showableRate(std::optional<double> v) {
  if (!v || !(*v < Progress::MaxRate)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> toInt64(double v) {
  // 2^63 is exact in a double; anything at or above it does not fit.
  if (!(v >= 0) || v >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// "HH:MM:SS.ff" with any number of hour digits and of fraction digits.
std::optional<std::int64_t> clockMs(std::string_view s) {
  const std::size_t c1 = s.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::size_t c2 = s.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const std::string_view secPart = s.substr(c2 + 1);
  const std::size_t dot = secPart.find('.');
  const std::string_view whole = secPart.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : secPart.substr(dot + 1);
  const auto digitsOnly = [](std::string_view d) {
    if (d.empty()) return false;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  const std::string_view hPart = s.substr(0, c1);
  const std::string_view mPart = s.substr(c1 + 1, c2 - c1 - 1);
  // A sign (FFmpeg prints negative times before the first packet) is garbage
  // for a clock of what was sent.
  if (!digitsOnly(hPart) || !digitsOnly(mPart) || !digitsOnly(whole)) return std::nullopt;
  if (dot != std::string_view::npos && !digitsOnly(frac)) return std::nullopt;
  const auto h = wholeInt(hPart);
  const auto m = wholeInt(mPart);
  const auto sec = wholeInt(whole);
  if (!h || !m || !sec || *m >= 60 || *sec >= 60) return std::nullopt;
  constexpr std::int64_t msPerHour = 3'600'000;
  if (*h > (std::numeric_limits<std::int64_t>::max() - 3'599'999) / msPerHour) return std::nullopt;
  std::int64_t ms = 0;
  for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  return *h * msPerHour + *m * 60'000 + *sec * 1000 + ms;
}

constexpr unit sizeUnits[] = {
    {"kB", 1},        {"KiB", 1}, {"MiB", 1024}, {"MB", 1024}, {"GiB", 1024.0 * 1024}, {"GB", 1024.0 * 1024},
    {"B", 1.0 / 1024}};
constexpr unit bitrateUnits[] = {{"kbits/s", 1}, {"Mbits/s", 1000}, {"bits/s", 0.001}};
constexpr unit speedUnits[] = {{"x", 1}};

bool isNA(std::string_view v) { return v == "N/A"; }

// Whether the value could be the first field of a progress line. A frame
// count too large for us is still one.
bool wellFormedLead(std::string_view name, std::string_view v) {
  if (isNA(v)) return true;
  if (name == "frame") return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  return scaled(v, sizeUnits).has_value();
}

void apply(Progress& p, std::string_view name, std::string_view v) {
  if (v.empty() || isNA(v)) return;
  if (name == "frame") {
    if (auto n = wholeInt(v); n && *n >= 0) p.Frame = *n;
  } else if (name == "fps") {
    std::string_view rest;
    if (auto d = showableRate(leadingNumber(v, rest)); d && rest.empty() && *d >= 0) p.FPS = *d;
  } else if (name == "size" || name == "Lsize") {
    if (auto d = scaled(v, sizeUnits)) {
      if (auto n = toInt64(std::round(*d))) p.SizeKiB = *n;
    }
  } else if (name == "time") {
    if (auto ms = clockMs(v)) p.OutTimeMs = *ms;
  } else if (name == "bitrate") {
    if (auto d = showableRate(scaled(v, bitrateUnits))) p.BitrateKbps = *d;
  } else if (name == "speed") {
    if (auto d = showableRate(scaled(v, speedUnits))) p.Speed = *d;
  } else if (name == "dup") {
    if (auto n = wholeInt(v); n && *n >= 0) p.Duplicated = *n;
  } else if (name == "drop") {
    if (auto n = wholeInt(v); n && *n >= 0) p.Dropped = *n;
  }
}

}  // namespace

std::optional<Progress> ParseProgress(std::string_view line) {
  Progress p;
  std::size_t i = 0;
  const std::size_t n = line.size();
  bool first = true;
  while (i < n) {
    while (i < n && isSpace(line[i])) ++i;
    const std::size_t nameStart = i;
    while (i < n && ((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= 'A' && line[i] <= 'Z'))) ++i;
    const std::string_view name = line.substr(nameStart, i - nameStart);
    if (name.empty() || i >= n || line[i] != '=') {
      if (first) return std::nullopt;
      while (i < n && !isSpace(line[i])) ++i;  // a word of no field
      continue;
    }
    ++i;
    // FFmpeg pads numbers to a width: "fps= 10", "size=       0kB".
    while (i < n && isSpace(line[i])) ++i;
    std::size_t valueEnd = i;
    while (valueEnd < n && !isSpace(line[valueEnd])) ++valueEnd;
    std::string_view value = line.substr(i, valueEnd - i);
    if (value.find('=') != std::string_view::npos) {
      value = {};  // empty, and what follows is the next field
    } else {
      i = valueEnd;
    }
    if (first) {
      if ((name != "frame" && name != "size" && name != "Lsize") || !wellFormedLead(name, value)) {
        return std::nullopt;
      }
      first = false;
    }
    apply(p, name, value);
  }
  if (first) return std::nullopt;
  return p;
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool containsNoCase(std::string_view s, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && lower(s[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// The tag FFmpeg puts before a component's message: "[pulse @ 0x55d0]"
// (FFmpeg 5 and 6) or "[in#1/pulse @ 0x55d0]" (FFmpeg 7).
std::string_view tagOf(std::string_view line) {
  if (!startsWith(line, "[")) return {};
  const std::size_t close = line.find(']');
  return close == std::string_view::npos ? std::string_view{} : line.substr(1, close - 1);
}

bool isSoundInputTag(std::string_view tag) {
  for (std::string_view demuxer : {"pulse @", "f32le @", "dshow @"}) {
    if (startsWith(tag, demuxer)) return true;
    const std::size_t slash = tag.find('/');
    if (startsWith(tag, "in#") && slash != std::string_view::npos &&
        startsWith(tag.substr(slash + 1), demuxer))
      return true;
  }
  return false;
}

}  // namespace

SoundLine ParseSoundLine(std::string_view line) {
  const std::string_view tag = tagOf(line);
  if (startsWith(tag, "silencedetect @") || tag.find("/silencedetect") != std::string_view::npos ||
      startsWith(tag, "Parsed_silencedetect")) {
    const std::string_view rest = line.substr(tag.size() + 2);
    if (rest.find("silence_start:") != std::string_view::npos) return SoundLine::SilenceStart;
    if (rest.find("silence_end:") != std::string_view::npos) return SoundLine::SilenceEnd;
    return SoundLine::Other;
  }
  if (isSoundInputTag(tag) && (containsNoCase(line, "error") || containsNoCase(line, "failed")))
    return SoundLine::Lost;
  return SoundLine::Other;
}

std::string SoundLostCause(std::string_view line) {
  const std::string_view tag = tagOf(line);
  if (!tag.empty()) line.remove_prefix(tag.size() + 2);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  constexpr std::size_t maxBytes = 80;
  if (line.size() <= maxBytes) return std::string(line);
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "…";
}

}  // namespace ffmpeg
