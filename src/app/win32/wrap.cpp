#include "wrap.h"

namespace winshell {

namespace {

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::vector<std::size_t> BreakAnywhere(std::wstring_view text, const FitFn& fit) {
  std::vector<std::size_t> starts{0};
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::wstring_view rest = text.substr(pos);
    std::size_t n = fit(rest);
    if (n >= rest.size()) break;
    // Back off so a pair is never split; a line holds at least one character.
    if (n > 0 && isLowSurrogate(rest[n]) && isHighSurrogate(rest[n - 1])) --n;
    if (n == 0) n = (rest.size() > 1 && isHighSurrogate(rest[0]) && isLowSurrogate(rest[1])) ? 2 : 1;
    pos += n;
    if (pos < text.size()) starts.push_back(pos);
  }
  return starts;
}

}  // namespace winshell
