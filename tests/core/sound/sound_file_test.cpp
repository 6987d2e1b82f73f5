// The saved choice lives beside config.json, never in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"
#include "sound/sound.h"
#include "support.h"

namespace {

// Checks the saved sound choice and the saved settings against real files, in a temporary
// directory named after the running test. SetUp records the config variables before redirecting
// them. TearDown puts them back before deleting the directory, so later tests see the environment
// they started with. One test saves both files and checks that config.json still holds exactly the
// encoded settings. The other overwrites the choice with unusable text and expects the default
// choice.
class SoundFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before PointConfigAt below, or TearDown would restore the redirected values.
    for (const char* v : configtest::ConfigVariables()) saved_.emplace_back(v, configtest::GetEnv(v));
    dir_ =
        std::filesystem::temp_directory_path() /
        ("wrenfield-sound-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    configtest::PointConfigAt(dir_);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) configtest::SetEnv(name, value);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path file() const { return dir_ / "WrenfieldShare" / sound::ChoiceFile; }

  std::filesystem::path dir_;
  std::vector<std::pair<const char*, configtest::OptPath>> saved_;
};

TEST_F(SoundFile, TheChoiceIsKeptBesideTheSettingsWhichStayAsTheyWere) {
  EXPECT_EQ(sound::LoadChoice(), sound::Choice{}) << "nothing saved: no sound";
  config::Config cfg;
  cfg.StreamKey = "abc";
  ASSERT_FALSE(config::Save(cfg).has_value());
  const sound::Choice both{sound::Source::Both, {"alsa_input.usb", "USB マイク"}};
  ASSERT_FALSE(sound::SaveChoice(both).has_value());
  EXPECT_EQ(sound::LoadChoice(), both);
  EXPECT_EQ(config::Load().StreamKey, "abc");
  std::ifstream in(dir_ / "WrenfieldShare" / "config.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            config::Encode(cfg));
  // Going back to none is remembered too: a start at login must not bring
  // the old sound back.
  ASSERT_FALSE(sound::SaveChoice({}).has_value());
  EXPECT_EQ(sound::LoadChoice(), sound::Choice{});
}

TEST_F(SoundFile, AFileThatIsNotAChoiceMeansNoSound) {
  ASSERT_FALSE(sound::SaveChoice({sound::Source::Computer, {}}).has_value());
  // The JSON stops right after the mic_id colon. The temporary stream closes at the end of this
  // statement, so the text is written out before LoadChoice reads it.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << R"({"source":"mic","mic_id":)";
  EXPECT_EQ(sound::LoadChoice(), sound::Choice{});
}

}  // namespace
