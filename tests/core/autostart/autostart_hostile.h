#pragma once
// Window titles no registration may lose: quotes, "$", a backtick, "%",
// backslashes, a line break, a tab, a title of 300 Japanese characters.

#include <string>
#include <vector>

namespace autostarttest {

inline std::string LongJapaneseTitle() {
  // 300 characters of three bytes each.
  const std::string unit = "配信用の長いウィンドウタイトル";  // 15 characters
  std::string t;
  for (int i = 0; i < 20; ++i) t += unit;
  return t;
}

inline std::vector<std::string> HostileTitles() {
  return {
      "say \"hi\" — 'there'",
      "$HOME ${PATH} $(id)",
      "`id` and `uname`",
      "100% done %f %U %% %",
      "C:\\Users\\me\\file.txt - Editor \\ \\\\ \\n \\$",
      "ends in a backslash\\",
      "two\nlines",
      "tab\there\r",
      "\\\\server\\share\\\"quoted\\\" ; rm -rf / & echo | cat > x < y (a) *?#~",
      LongJapaneseTitle(),
  };
}

}  // namespace autostarttest
