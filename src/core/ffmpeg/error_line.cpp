#include "ffmpeg/error_line.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "ffmpeg/progress.h"

namespace ffmpeg {

namespace {

// Ranks of a line; the higher wins.
enum rank : int {
  rankNoise = -1,
  rankGeneric = 0,      // a trailer that only says that something failed
  rankConsequence = 1,  // follows from a cause printed before it
  rankSpecific = 2,
};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (startsWith(s, p)) return true;
  }
  return false;
}

bool isLogLevel(std::string_view s) {
  for (std::string_view l : {"panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"}) {
    if (s == l) return true;
  }
  return false;
}

// Drops "[x11grab @ 0x55…] " (one per nesting level) and "[error] " (with
// -loglevel level) from the front.
std::string_view stripContext(std::string_view s, bool* had = nullptr) {
  while (!s.empty() && s[0] == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos || close > 256) break;
    const std::string_view inner = s.substr(1, close - 1);
    if (inner.find(" @ ") == std::string_view::npos && !isLogLevel(inner)) break;
    s.remove_prefix(close + 1);
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    if (had) *had = true;
  }
  return s;
}

rank classify(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return rankNoise;  // detail under a heading
  if (ParseProgress(line)) return rankNoise;
  bool prefixed = false;
  const std::string_view body = stripContext(line, &prefixed);
  if (startsWithAny(body, {"ffmpeg version",
                           "built with",
                           "configuration:",
                           "libav",
                           "libsw",
                           "libpostproc",
                           "Input #",
                           "Output #",
                           "Stream #",
                           "Stream mapping",
                           "Press [q]",
                           "Metadata:",
                           "Duration:",
                           "Last message repeated",
                           "video:",
                           "audio:",
                           "Guessed Channel Layout",
                           "Enter command",
                           "Side data:",
                           "Chapters:",
                           "Program "})) {
    return rankNoise;
  }
  const std::string low = lowered(body);
  // Warnings FFmpeg prints while a stream runs or ends well (an RTMP output
  // cannot seek back to fix its header).
  if (containsAny(low, {"failed to update header", "deprecated", "non monotonically increasing dts",
                        "non-monotonous dts", "non-monotonic", "past duration",
                        "thread message queue blocking", "not enough frames to estimate rate",
                        "estimating duration from bitrate", "queue input is backward in time"})) {
    return rankNoise;
  }
  if (startsWithAny(
          low, {"conversion failed", "exiting normally", "received signal", "received > 3 system signals",
                "error opening output files", "error opening input files", "finishing stream"})) {
    return rankGeneric;
  }
  if (containsAny(
          low, {"cannot open connection", "error while opening encoder", "error initializing output stream",
                "error initializing complex filters", "error writing trailer", "error closing file",
                "could not write header", "error opening output file", "error opening input file",
                "error muxing a packet", "error submitting a packet to the muxer",
                "task finished with error code", "terminating thread with return code",
                "error while filtering", "nothing was written into output file", "error number "})) {
    return rankConsequence;
  }
  // Error texts that say nothing of their own: the line naming the output
  // with one of these follows a line that says what went wrong.
  for (std::string_view vague :
       {": input/output error", ": i/o error", ": operation not permitted", ": invalid argument",
        ": unknown error", ": invalid data found when processing input", ": immediate exit requested",
        ": generic error in an external library"}) {
    if (endsWith(low, vague) || endsWith(low, std::string(vague) + ".")) return rankConsequence;
    // Older builds print the text alone on the line after the cause.
    if (low == vague.substr(2)) return rankConsequence;
  }
  if (containsAny(low, {"error",         "fail",          "cannot",          "can't",        "could not",
                        "couldn't",      "unable",        "invalid",         "not found",    "no such",
                        "refused",       "denied",        "unknown",         "unrecognized", "unsupported",
                        "not supported", "timed out",     "timeout",         "broken pipe",  "reset by",
                        "not permitted", "unreachable",   "does not",        "doesn't",      "missing",
                        "forbidden",     "unauthorized",  "server returned", "already",      "not allowed",
                        "unavailable",   "no route",      "in use",          "end of file",  "rejected",
                        "abort",         "out of memory", "too many",        "exceed",       "corrupt",
                        "no capable",    "not available", "illegal"})) {
    return rankSpecific;
  }
  // A component's chatter says nothing of a failure; an unknown line of
  // FFmpeg's own is better than nothing.
  return prefixed ? rankNoise : rankGeneric;
}

// --- cleaning -------------------------------------------------------------

// Stands for a cut-out secret while the line is cleaned; control characters
// are gone by then, so it cannot come from FFmpeg.
constexpr char secretMark = '\x01';

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Control, line-breaking and direction-changing characters: shown as plain
// text they would break or reorder the status line.
bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

// Well-formed UTF-8 without control characters; a tab becomes a blank.
std::string sanitized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8Length(s, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (cp == '\t') {
      out += ' ';
    } else if (!isControl(cp)) {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Replaces every occurrence of `needle` in any ASCII letter case with `with`.
// Returns whether any was found.
bool replaceAll(std::string& s, std::string_view needle, std::string_view with) {
  if (needle.empty()) return false;
  const std::string needleLow = lowered(needle);
  bool found = false;
  std::string low = lowered(s);
  std::size_t from = 0;
  std::string out;
  for (std::size_t at = low.find(needleLow); at != std::string::npos; at = low.find(needleLow, from)) {
    out.append(s, from, at - from);
    out.append(with);
    from = at + needleLow.size();
    found = true;
  }
  if (!found) return false;
  out.append(s, from, std::string::npos);
  s = std::move(out);
  return true;
}

constexpr std::string_view ellipsis = "…";

// What may stand before a key that names the stream: the start, a blank, the
// end of the application path, a query's "=", an opening quote or bracket, a
// separator of prose, or a cut-out secret.
bool opensKey(std::string_view s, std::size_t at) {
  if (at == 0) return true;
  const char c = s[at - 1];
  if (c == secretMark || std::string_view(" /=&'\"([<,;:").find(c) != std::string_view::npos) return true;
  return at >= ellipsis.size() && s.substr(at - ellipsis.size(), ellipsis.size()) == ellipsis;
}

// What may follow it: the end, a blank, the next path segment or the query,
// a closing quote or bracket, FFmpeg's ": reason", the end of a sentence, or
// a cut-out secret (or the shortening's "…").
bool closesKey(std::string_view s, std::size_t end) {
  if (end == s.size()) return true;
  const char c = s[end];
  if (c == secretMark || std::string_view(" /?#&'\")]>,;:.").find(c) != std::string_view::npos) return true;
  return s.substr(end, ellipsis.size()) == ellipsis;
}

// Replaces the key, in any ASCII letter case, where it stands on its own
// (a path segment, a query value, a word), with `with`; inside other words
// and names a short key ("e") is only a letter of them. Returns whether any
// was found.
bool replaceKey(std::string& s, std::string_view key, std::string_view with) {
  if (key.empty()) return false;
  const std::string keyLow = lowered(key);
  const std::string low = lowered(s);
  bool found = false;
  std::size_t from = 0;
  std::string out;
  for (std::size_t at = low.find(keyLow); at != std::string::npos; at = low.find(keyLow, at + 1)) {
    if (at < from || !opensKey(low, at) || !closesKey(low, at + keyLow.size())) continue;
    out.append(s, from, at - from);
    out.append(with);
    from = at + keyLow.size();
    found = true;
  }
  if (!found) return false;
  out.append(s, from, std::string::npos);
  s = std::move(out);
  return true;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Marks every address of a scheme family: "rtmp" covers rtmp, rtmps,
// rtmpt, … (whatever address FFmpeg was given or redirected to may hold a
// key), "tcp" the ingest's host as FFmpeg's TCP layer names it ("Connection
// to tcp://host:port failed: …").
void markAddresses(std::string& s, std::string_view family) {
  const std::string low = lowered(s);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = low.find(family); at != std::string::npos; at = low.find(family, at + 1)) {
    if (at < from || (at > 0 && isAlnum(low[at - 1]))) continue;
    std::size_t p = at + family.size();
    while (p < low.size() && low[p] >= 'a' && low[p] <= 'z') ++p;
    if (low.compare(p, 3, "://") != 0) continue;
    std::size_t end = p + 3;
    while (end < low.size() && low[end] != ' ' && low[end] != '\'' && low[end] != '"') ++end;
    // FFmpeg follows a name with ": reason" or ends a sentence after it.
    while (end > p + 3 && (low[end - 1] == ':' || low[end - 1] == '.' || low[end - 1] == ',')) --end;
    out.append(s, from, at - from);
    out += secretMark;
    from = end;
  }
  if (from == 0) return;
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// FFmpeg built for Windows cannot name the C runtime's network errors and
// prints "Error number -138 occurred" instead; the words it would print
// elsewhere. The numbers are those of the Windows C runtime and Winsock.
std::string namedWindowsErrors(std::string_view line) {
  static constexpr std::pair<std::string_view, std::string_view> known[] = {
      {"-106", "Connection aborted"},
      {"-107", "Connection refused"},
      {"-108", "Connection reset by peer"},
      {"-110", "No route to host"},
      {"-116", "Network is down"},
      {"-118", "Network is unreachable"},
      {"-138", "Connection timed out"},
      {"-10053", "Connection aborted"},
      {"-10054", "Connection reset by peer"},
      {"-10060", "Connection timed out"},
      {"-10061", "Connection refused"},
      {"-10065", "No route to host"},
      {"-10050", "Network is down"},
      {"-10051", "Network is unreachable"}};
  constexpr std::string_view head = "Error number ";
  constexpr std::string_view tail = " occurred";
  const std::size_t at = line.find(head);
  if (at == std::string_view::npos) return std::string(line);
  const std::size_t num = at + head.size();
  const std::size_t end = line.find(tail, num);
  if (end == std::string_view::npos) return std::string(line);
  for (const auto& [code, words] : known) {
    if (line.substr(num, end - num) == code) {
      return std::string(line.substr(0, at)) + std::string(words) +
             std::string(line.substr(end + tail.size()));
    }
  }
  return std::string(line);
}

// A mark that leads the line names what failed ("rtmp://…/KEY: Connection
// refused"); the reason alone reads better. Elsewhere it becomes "…".
std::string presented(const std::string& marked) {
  std::string s;
  for (char c : marked) {
    if (c == secretMark && !s.empty() && s.back() == secretMark) continue;
    s += c;
  }
  std::size_t start = 0;
  if (!s.empty() && s[0] == secretMark) {
    start = 1;
    while (start < s.size() && (s[start] == ':' || s[start] == ' ')) ++start;
  }
  std::string out;
  for (std::size_t i = start; i < s.size(); ++i) {
    if (s[i] == secretMark) {
      out += "…";
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// At most maxChars code points of well-formed UTF-8, "…" last when cut.
std::string shortened(const std::string& s, std::size_t maxChars) {
  std::size_t chars = 0;
  std::size_t cut = 0;  // byte length of the first maxChars - 1 characters
  for (std::size_t i = 0; i < s.size(); ++chars) {
    if (chars + 1 == maxChars) cut = i;
    char32_t cp = 0;
    const std::size_t len = utf8Length(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  if (chars <= maxChars) return s;
  if (maxChars == 0) return {};
  return trimmed(std::string_view(s).substr(0, cut)) + "…";
}

}  // namespace

void ErrorLinePicker::Add(std::string_view raw) {
  std::string named;
  std::string_view line = raw;
  if (raw.find("Error number ") != std::string_view::npos) {
    named = namedWindowsErrors(raw.substr(0, LineSplitter::MaxLine));
    line = named;
  }
  const rank r = classify(line);
  if (r == rankNoise) return;
  best_[static_cast<std::size_t>(r)].assign(line.substr(0, LineSplitter::MaxLine));
}

void ErrorLinePicker::SetSecrets(std::string rtmpURL, std::string key) {
  url_ = std::move(rtmpURL);
  key_ = std::move(key);
}

void ErrorLinePicker::Reset() {
  for (std::string& s : best_) s.clear();
}

std::string ErrorLinePicker::Cause(std::size_t maxChars) const {
  if (maxChars == 0) return {};
  // The secrets as set and as the line reads once cleaned, should they hold
  // bytes the cleaning drops.
  const std::string urls[] = {url_, sanitized(url_)};
  const std::string keys[] = {key_, sanitized(key_)};
  for (std::size_t r = rankCount; r-- > 0;) {
    if (best_[r].empty()) continue;
    std::string s(stripContext(sanitized(best_[r])));
    const std::string mark(1, secretMark);
    for (const std::string& url : urls) replaceAll(s, url, mark);
    for (const std::string& key : keys) replaceKey(s, key, mark);
    markAddresses(s, "rtmp");
    markAddresses(s, "tcp");
    s = shortened(trimmed(presented(s)), maxChars);
    // Cutting and the "…" must not have pieced a secret together again; only
    // removals from here on, so this ends and the length bound still holds.
    for (bool changed = true; changed;) {
      changed = false;
      for (const std::string& url : urls) changed = replaceAll(s, url, "") || changed;
      for (const std::string& key : keys) changed = replaceKey(s, key, "") || changed;
      std::string clean = trimmed(sanitized(s));
      if (clean != s) {
        s = std::move(clean);
        changed = true;
      }
    }
    if (!s.empty()) return s;
  }
  return {};
}

}  // namespace ffmpeg
