#include <algorithm>

#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {

namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t replacementChar = 0xFFFD;

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string decodeUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c == 0) break;
    if (isHighSurrogate(c) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
      c = replacementChar;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 == 0) break;
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Allowed range of the second byte narrows for E0, ED, F0 and F4, which
    // rules out overlong forms, surrogates and values past U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      appendUtf8(out, replacementChar);
      ++i;
    }
  }
  return out;
}

std::string decodeLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    if (ch == 0) break;
    appendUtf8(out, static_cast<unsigned char>(ch));
  }
  return out;
}

void sortWindows(std::vector<WindowInfo>& windows) {
  // std::string compares as unsigned char: UTF-8 byte order, i.e. code points.
  std::sort(windows.begin(), windows.end(),
            [](const WindowInfo& a, const WindowInfo& b) { return a.Title < b.Title; });
}

std::vector<MonitorInfo> numberMonitors(const std::vector<std::optional<MonitorDescription>>& enumerated) {
  std::vector<MonitorInfo> out;
  for (const auto& d : enumerated) {
    if (!d) continue;
    MonitorInfo m;
    m.ID = static_cast<std::int64_t>(out.size()) + 1;
    m.Name = d->Name;
    m.IsPrimary = d->IsPrimary;
    m.X = d->Left;
    m.Y = d->Top;
    m.Width =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(d->Right) - static_cast<std::uint32_t>(d->Left));
    m.Height =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(d->Bottom) - static_cast<std::uint32_t>(d->Top));
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    if (a.IsPrimary != b.IsPrimary) return a.IsPrimary;
    return a.ID < b.ID;
  });
  return out;
}

std::string cameraLabel(std::string_view card, const std::string& path) {
  return sanitizeUtf8(card) + " (" + path + ")";
}

std::string cameraDeviceFromLabel(const std::string& listed) {
  // The path is our own suffix, so look for it from the end: a card name may
  // hold parentheses of its own.
  const std::size_t open = listed.rfind(" (/dev/");
  if (open == std::string::npos || listed.empty() || listed.back() != ')') return listed;
  const std::string path = listed.substr(open + 2, listed.size() - open - 3);
  if (path.find(')') != std::string::npos) return listed;
  return path;
}

std::string MonitorInfo::DisplayName() const {
  const std::string size = " (" + std::to_string(Width) + "x" + std::to_string(Height) + ")";
  if (IsPrimary) return "メイン" + size;
  return "モニター" + std::to_string(ID) + size;
}

std::vector<std::string> Titles(const std::vector<WindowInfo>& windows) {
  std::vector<std::string> titles;
  titles.reserve(windows.size());
  for (const auto& w : windows) titles.push_back(w.Title);
  return titles;
}

std::optional<std::uintptr_t> FindWindowByTitle(const std::string& title) {
  for (const auto& w : EnumVisibleWindows()) {
    if (w.Title == title) return w.HWND;
  }
  return std::nullopt;
}

}  // namespace winlist
