// The XDG autostart entry written, read back and removed, in a private
// configuration folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "autostart/autostart.h"
#include "fake_ffmpeg/fake_support.h"

namespace {

using autostart::Choice;
using autostart::Kind;

class AutostartXdg : public ::testing::Test {
 protected:
  AutostartXdg()
      : dir(fake::MakeTempDir("wrenfield-autostart")),
        xdg("XDG_CONFIG_HOME", (dir / "config").string()),
        entry(dir / "config" / "autostart" / "example.wrenfield.share.desktop") {}
  ~AutostartXdg() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string readEntry() const {
    std::ifstream in(entry, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir;
  fake::ScopedEnv xdg;
  std::filesystem::path entry;
};

TEST_F(AutostartXdg, RegisterWritesAValidEntryThatReadsBackAndUnregisterRemovesIt) {
  EXPECT_EQ(autostart::Registered(), std::nullopt);
  EXPECT_EQ(autostart::Location(), entry.string());
  const Choice c{Kind::Window, "say \"hi\" $HOME 100% C:\\x 配信", true};
  const std::filesystem::path program = "/opt/Wrenfield Share/wrenfield-share";
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart::Registered(), c);
  const std::string text = readEntry();
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_EQ(text.find("Exec=\"/opt/Wrenfield Share/wrenfield-share\" --resume window --target "),
            text.find("Exec="))
      << text;

  if (std::filesystem::exists("/usr/bin/desktop-file-validate")) {
    const std::string cmd =
        "desktop-file-validate '" + entry.string() + "' > '" + (dir / "v.txt").string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream v(dir / "v.txt");
    std::ostringstream said;
    said << v.rdbuf();
    EXPECT_EQ(rc, 0) << said.str() << text;
    EXPECT_EQ(said.str(), "") << text;
  }

  // A new choice replaces the old one.
  ASSERT_EQ(autostart::Register(program, Choice{}), std::nullopt);
  EXPECT_EQ(autostart::Registered(), Choice{});

  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart::Registered(), std::nullopt);
  // Nothing to remove is no error.
  EXPECT_EQ(autostart::Unregister(), std::nullopt);
  // Only the entry: no stray temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(entry.parent_path()));
}

TEST_F(AutostartXdg, AnEntryTheDesktopDisabledIsNotRegistered) {
  ASSERT_EQ(autostart::Register("/usr/bin/wrenfield-share", Choice{}), std::nullopt);
  {
    std::ofstream out(entry, std::ios::app);
    out << "Hidden=true\n";
  }
  EXPECT_EQ(autostart::Registered(), std::nullopt);
}

TEST_F(AutostartXdg, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
  fake::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  fake::ScopedEnv home("HOME", (dir / "home").string());
  ASSERT_EQ(autostart::Register("/usr/bin/wrenfield-share", Choice{Kind::Camera, "cam", false}),
            std::nullopt);
  EXPECT_TRUE(
      std::filesystem::exists(dir / "home" / ".config" / "autostart" / "example.wrenfield.share.desktop"));
  EXPECT_EQ(autostart::Registered(), (Choice{Kind::Camera, "cam", false}));
}

}  // namespace
