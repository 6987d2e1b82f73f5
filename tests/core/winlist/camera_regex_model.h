#pragma once
// The camera line pattern as a std::regex, the way the listing was first
// parsed: the reference the hand-written scanner is held to. Only for short
// lines: std::regex recurses once per character.

#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace winlisttest {

// \s spelled out: the pattern's white space is space, tab, CR, LF and form
// feed, without the vertical tab that std::regex's \s would add.
inline const std::regex& CameraPattern() {
  static const std::regex re(R"re("([^"]+)"[ \t\r\n\f]+\(video\))re", std::regex::ECMAScript);
  return re;
}

inline std::vector<std::string> RegexCameraList(std::string_view output) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(line.begin(), line.end(), m, CameraPattern())) {
      std::string name = m[1].str();
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
    start = end + 1;
  }
  return names;
}

}  // namespace winlisttest
