#pragma once
// How a Windows child splits its command line into arguments: the rules of
// CommandLineToArgvW and of the C runtimes, written out so the quoting can be
// checked on every platform. Where those parsers are known to disagree (two
// quotes in a row inside a quoted part; program names that are not simply
// quoted or simply bare) the model refuses the line instead of picking one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platformtest {

inline bool IsArgvBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The arguments of `line`, the program name first; nullopt for a line on
// which the parsers disagree. Pure.
inline std::optional<std::vector<std::wstring>> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> argv;
  std::size_t i = 0;
  const std::size_t n = line.size();

  // The program name: backslashes are plain characters here.
  std::wstring program;
  if (i < n && line[i] == L'"') {
    const std::size_t close = line.find(L'"', 1);
    if (close == std::wstring_view::npos) return std::nullopt;
    program = line.substr(1, close - 1);
    i = close + 1;
    if (i < n && !IsArgvBlank(line[i])) return std::nullopt;
  } else {
    while (i < n && !IsArgvBlank(line[i])) {
      if (line[i] == L'"') return std::nullopt;
      program += line[i++];
    }
  }
  argv.push_back(std::move(program));

  for (;;) {
    while (i < n && IsArgvBlank(line[i])) ++i;
    if (i == n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n && (quoted || !IsArgvBlank(line[i]))) {
      if (line[i] == L'\\') {
        std::size_t run = 0;
        while (i < n && line[i] == L'\\') {
          ++i;
          ++run;
        }
        if (i < n && line[i] == L'"') {
          // 2k backslashes and a quote: k backslashes, the quote delimits.
          // 2k+1: k backslashes and a literal quote.
          arg.append(run / 2, L'\\');
          if (run % 2 == 1) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(run, L'\\');
        }
      } else if (line[i] == L'"') {
        if (quoted && i + 1 < n && line[i + 1] == L'"') return std::nullopt;
        quoted = !quoted;
        ++i;
      } else {
        arg += line[i++];
      }
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

}  // namespace platformtest
