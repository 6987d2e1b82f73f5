// The portal's restore token beside config.json: saved, replaced by the
// newest, forgotten, and never read back as anything but a token.
#include "screencast/restore_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "support.h"

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RestoreToken : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : configtest::ConfigVariables()) saved_.emplace_back(v, configtest::GetEnv(v));
    dir_ = std::filesystem::temp_directory_path() /
           ("wrenfield-token-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    configtest::PointConfigAt(dir_);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) configtest::SetEnv(name, value);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path folder() const { return dir_ / "WrenfieldShare"; }
  std::filesystem::path file() const { return folder() / screencast::RestoreTokenFile; }

  std::filesystem::path dir_;
  std::vector<std::pair<const char*, configtest::OptPath>> saved_;
};

TEST_F(RestoreToken, TheNewestTokenIsKeptBesideConfigJsonAndNeverInIt) {
  EXPECT_EQ(screencast::LoadRestoreToken(), std::nullopt);
  config::Config c;
  c.StreamKey = "key-1";
  ASSERT_FALSE(config::Save(c).has_value());
  const std::string settings = ReadAll(folder() / "config.json");

  ASSERT_FALSE(screencast::SaveRestoreToken("1f0e8a4c-5d2b-4c11-9c3e-aa0b1c2d3e4f").has_value());
  EXPECT_EQ(screencast::LoadRestoreToken(), "1f0e8a4c-5d2b-4c11-9c3e-aa0b1c2d3e4f");
  ASSERT_FALSE(screencast::SaveRestoreToken("second-token").has_value());
  EXPECT_EQ(screencast::LoadRestoreToken(), "second-token");
  EXPECT_EQ(ReadAll(file()), "second-token\n");

  EXPECT_EQ(ReadAll(folder() / "config.json"), settings) << "config.json keeps its one member";
  EXPECT_EQ(config::Load().StreamKey, "key-1");
  // Nothing else is left in the folder: no temporary file.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", screencast::RestoreTokenFile}));

  ASSERT_FALSE(screencast::ForgetRestoreToken().has_value());
  EXPECT_EQ(screencast::LoadRestoreToken(), std::nullopt);
  EXPECT_FALSE(screencast::ForgetRestoreToken().has_value()) << "forgetting twice is fine";
}

TEST_F(RestoreToken, OnlyTokensAreSavedOrReadBack) {
  const std::vector<std::string> bads{"", "two words", "line\nbreak", "tab\there", "\xe3\x81\x82", std::string(257, 'a')};
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(screencast::IsRestoreToken(bad));
    EXPECT_TRUE(screencast::SaveRestoreToken(bad).has_value());
  }
  EXPECT_TRUE(screencast::IsRestoreToken(std::string(256, 'a')));
  EXPECT_FALSE(std::filesystem::exists(file()));

  std::filesystem::create_directories(folder());
  const std::vector<std::string> damages{"", "\n", "a b\n", std::string(300, 'x'), "tok\n\n"};
  for (const std::string& damaged : damages) {
    SCOPED_TRACE(damaged);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_EQ(screencast::LoadRestoreToken(), std::nullopt);
  }
  // A folder in its place is no token either.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(screencast::LoadRestoreToken(), std::nullopt);
}

TEST(ConfigBeside, NamesThatLeadElsewhereAreRefused) {
  for (const char* name : {"", ".", "..", "config.json", "../x", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(config::SaveBeside(name, "x").has_value());
    EXPECT_EQ(config::LoadBeside(name, 10), std::nullopt);
  }
}

}  // namespace
