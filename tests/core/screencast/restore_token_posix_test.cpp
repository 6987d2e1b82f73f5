// The token file is the user's alone, like the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "screencast/restore_token.h"
#include "support.h"

namespace {

TEST(RestoreTokenPosix, TheFileIsOwnerOnly) {
  const auto dir = std::filesystem::temp_directory_path() / "wrenfield-token-mode";
  std::filesystem::remove_all(dir);
  const auto old = configtest::GetEnv("XDG_CONFIG_HOME");
  const auto oldHome = configtest::GetEnv("HOME");
  configtest::PointConfigAt(dir);
  const mode_t mask = ::umask(0);  // the widest the process could ask for
  ASSERT_FALSE(screencast::SaveRestoreToken("tok-1").has_value());
  ASSERT_FALSE(screencast::SaveRestoreToken("tok-2").has_value());
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "WrenfieldShare" / screencast::RestoreTokenFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  configtest::SetEnv("XDG_CONFIG_HOME", old);
  configtest::SetEnv("HOME", oldHome);
  std::filesystem::remove_all(dir);
}

}  // namespace
