// FFmpeg prints "." decimals whatever the user's locale; ours must not change
// how they are read. A German locale writes "8,3"; Debian has its
// definition but compiles none unless asked, so one is compiled here (with a
// small character set: only the numbers matter).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "ffmpeg/progress.h"

namespace ffmpeg {
namespace {

bool useCommaLocale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE.ISO-8859-1"}) {
    if (std::setlocale(LC_ALL, name)) return true;
  }
  const std::string dir = ::testing::TempDir() + "wrenfield-progress-locale";
  const std::string cmd = "mkdir -p '" + dir + "' && localedef -i de_DE -f ISO-8859-1 '" + dir +
                          "/de_DE.ISO-8859-1' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.ISO-8859-1") != nullptr;
}

TEST(ParseProgress, ReadsPointDecimalsUnderACommaLocale) {
  if (!useCommaLocale()) GTEST_SKIP() << "no German locale and no localedef to make one";
  ASSERT_EQ(std::to_string(0.5), "0,500000");  // the locale is really in force

  const auto p = ParseProgress(
      "frame=   30 fps=8.3 q=-1.0 Lsize=      88kB time=00:00:02.70 bitrate= 267.0kbits/s speed=0.745x    ");
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->FPS, 8.3);
  EXPECT_EQ(p->BitrateKbps, 267.0);
  EXPECT_EQ(p->Speed, 0.745);
  EXPECT_EQ(p->OutTimeMs, 2700);
}

}  // namespace
}  // namespace ffmpeg
