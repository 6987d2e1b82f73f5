// The XDG autostart entry and the choice file written, read back and
// removed, in a private configuration folder; the program a registration
// names, also after an upgrade replaced the running program's file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "autostart/autostart.h"
#include "core/autostart/autostart_probe.h"
#include "fake_ffmpeg/fake_support.h"

namespace {

using autostart::Choice;
using autostart::Kind;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of the probe at `path`, executable.
void placeProgram(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(probe::Built(), path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

class AutostartXdg : public ::testing::Test {
 protected:
  AutostartXdg()
      : dir(fake::MakeTempDir("wrenfield-autostart")),
        xdg("XDG_CONFIG_HOME", (dir / "config").string()),
        entry(dir / "config" / "autostart" / "example.wrenfield.share.desktop"),
        choiceFile(dir / "config" / "WrenfieldShare" / "autostart.json"),
        program(dir / "Wrenfield Share" / "wrenfield-share") {
    placeProgram(program);
  }
  ~AutostartXdg() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  fake::ScopedEnv xdg;
  std::filesystem::path entry;
  std::filesystem::path choiceFile;
  std::filesystem::path program;
};

TEST_F(AutostartXdg, TheEntryCarriesOnlyTheProgramAndTheChoiceLivesBesideTheSettings) {
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  EXPECT_EQ(autostart::Location(), entry.string());
  const Choice c{Kind::Window, "say \"hi\" $HOME `id` 100% C:\\x\nnext 配信", true};
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart::Registered(program), c);
  EXPECT_EQ(autostart::RegisteredCommand(), (std::vector<std::string>{program.string(), "--resume"}));
  const std::string text = readFile(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" --resume\n"), std::string::npos) << text;
  // No word of the choice in the entry.
  EXPECT_EQ(text.find("window"), std::string::npos) << text;
  EXPECT_EQ(text.find("$HOME"), std::string::npos) << text;
  EXPECT_EQ(text.find("`id`"), std::string::npos) << text;

  // The choice file: owner-only, beside where config.json would be, and
  // config.json itself is not made.
  struct stat st {};
  ASSERT_EQ(::stat(choiceFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(autostart::DecodeChoice(readFile(choiceFile)), c);
  EXPECT_FALSE(std::filesystem::exists(choiceFile.parent_path() / "config.json"));

  if (std::filesystem::exists("/usr/bin/desktop-file-validate")) {
    const std::string cmd =
        "desktop-file-validate '" + entry.string() + "' > '" + (dir / "v.txt").string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string said = readFile(dir / "v.txt");
    EXPECT_EQ(rc, 0) << said << text;
    EXPECT_EQ(said, "") << text;
  }

  // A new choice replaces the old one; the entry stays as it was.
  ASSERT_EQ(autostart::Register(program, Choice{}), std::nullopt);
  EXPECT_EQ(autostart::Registered(program), Choice{});
  EXPECT_EQ(readFile(entry), text);

  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(std::filesystem::exists(choiceFile));
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  // Nothing to remove is no error.
  EXPECT_EQ(autostart::Unregister(), std::nullopt);
  // Only the entry: no stray temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(entry.parent_path()));
  EXPECT_TRUE(std::filesystem::is_empty(choiceFile.parent_path()));
}

TEST_F(AutostartXdg, AnEntryTheDesktopDisabledIsNotRegistered) {
  ASSERT_EQ(autostart::Register(program, Choice{}), std::nullopt);
  {
    std::ofstream out(entry, std::ios::app);
    out << "Hidden=true\n";
  }
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  // Checking the item again repairs it.
  ASSERT_EQ(autostart::Register(program, Choice{}), std::nullopt);
  EXPECT_EQ(autostart::Registered(program), Choice{});
}

TEST_F(AutostartXdg, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
  fake::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  fake::ScopedEnv home("HOME", (dir / "home").string());
  ASSERT_EQ(autostart::Register(program, Choice{Kind::Camera, "cam", false}), std::nullopt);
  EXPECT_TRUE(
      std::filesystem::exists(dir / "home" / ".config" / "autostart" / "example.wrenfield.share.desktop"));
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / ".config" / "WrenfieldShare" / "autostart.json"));
  EXPECT_EQ(autostart::Registered(program), (Choice{Kind::Camera, "cam", false}));
}

// The mark is checked only for a registration that starts this very program
// with a valid choice.
TEST_F(AutostartXdg, OnlyARegistrationThatStartsThisProgramWithAValidChoiceCounts) {
  const Choice c{Kind::Monitor, "メイン (1920x1080)", false};
  // A copy in another folder registered itself (an older version).
  const auto older = dir / "old version" / "wrenfield-share";
  placeProgram(older);
  ASSERT_EQ(autostart::Register(older, c), std::nullopt);
  EXPECT_EQ(autostart::Registered(older), c);
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  // Checking the item in this copy repairs it.
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  EXPECT_EQ(autostart::Registered(program), c);
  EXPECT_EQ(autostart::Registered(older), std::nullopt);
  // Another name of the same file is the same program.
  std::filesystem::create_symlink(program, dir / "link");
  EXPECT_EQ(autostart::Registered(dir / "link"), c);

  // The registered file renamed, or removed: nothing starts.
  const auto moved = dir / "Wrenfield Share" / "renamed";
  std::filesystem::rename(program, moved);
  EXPECT_EQ(autostart::Registered(moved), std::nullopt);
  std::filesystem::rename(moved, program);
  EXPECT_EQ(autostart::Registered(program), c);
  // Not a program any more.
  std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  placeProgram(program);

  // The choice file removed, or damaged: no valid choice.
  std::filesystem::remove(choiceFile);
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  std::ofstream(choiceFile, std::ios::trunc) << "{\"mode\": \"monitor\"}";
  EXPECT_EQ(autostart::Registered(program), std::nullopt);

  // The older form, the choice in the arguments: some launchers change them.
  std::vector<std::string> argv{program.string()};
  for (auto& a : autostart::FormatResumeArgs(c)) argv.push_back(a);
  std::ofstream(entry, std::ios::trunc) << *autostart::DesktopEntry(argv);
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  EXPECT_EQ(autostart::Registered(program), c);
}

TEST_F(AutostartXdg, AProgramPathNoLauncherReadsBackIsRefusedInWords) {
  for (const char* name : {"100%", "a\\b", "say \"x\"", "it's", "$HOME", "`id`"}) {
    const auto odd = dir / name / "wrenfield-share";
    placeProgram(odd);
    const auto why = autostart::Register(odd, Choice{});
    ASSERT_TRUE(why) << name;
    EXPECT_NE(why->message().find("ほかのフォルダーに移して"), std::string::npos) << why->message();
    EXPECT_FALSE(std::filesystem::exists(entry)) << name;
    const auto asProgram = autostart::ProgramFor(odd);
    ASSERT_TRUE(std::holds_alternative<platform::Error>(asProgram)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(choiceFile));
}

TEST_F(AutostartXdg, TheProgramForARunningPathIsOneThatExistsAndRuns) {
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(autostart::ProgramFor(program)));
  EXPECT_EQ(std::get<std::filesystem::path>(autostart::ProgramFor(program)), program);
  // After an upgrade /proc/self/exe reads "… (deleted)": the installed
  // program of the same name.
  const std::filesystem::path deleted = program.string() + " (deleted)";
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(autostart::ProgramFor(deleted)));
  EXPECT_EQ(std::get<std::filesystem::path>(autostart::ProgramFor(deleted)), program);
  // None there, or one that cannot run: refused in words.
  std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto r = autostart::ProgramFor(deleted);
  ASSERT_TRUE(std::holds_alternative<platform::Error>(r));
  EXPECT_NE(std::get<platform::Error>(r).message().find("削除されています"), std::string::npos);
  std::filesystem::remove(program);
  r = autostart::ProgramFor(deleted);
  ASSERT_TRUE(std::holds_alternative<platform::Error>(r));
  EXPECT_NE(std::get<platform::Error>(r).message().find("削除されています"), std::string::npos)
      << std::get<platform::Error>(r).message();
  r = autostart::ProgramFor(program);
  ASSERT_TRUE(std::holds_alternative<platform::Error>(r));
}

// The real thing: a running program whose file an upgrade replaces (a new
// file renamed over it, as dpkg does), or removes.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, const std::filesystem::path& dir)
      : record_(dir / "record.json"), go_(dir / "go") {
    std::filesystem::remove(record_);
    std::filesystem::remove(go_);
    std::filesystem::remove(go_.string() + ".waiting");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("WRENFIELD_PROBE_RECORD", record_.c_str(), 1);
      ::setenv("WRENFIELD_PROBE_GO", go_.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      std::ofstream(go_) << "go";
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Whether it runs and waits to look.
  bool Waiting() {
    for (int i = 0; i < 2000; ++i) {
      if (std::filesystem::exists(go_.string() + ".waiting")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Lets it look, and returns what it found.
  std::optional<nlohmann::json> Look() {
    std::ofstream(go_) << "go";
    return probe::ReadRecord(record_);
  }

 private:
  std::filesystem::path record_, go_;
  pid_t pid_ = -1;
};

TEST_F(AutostartXdg, AfterAnUpgradeUnderTheRunningProgramTheInstalledProgramIsRegistered) {
  ASSERT_EQ(autostart::SaveChoice(Choice{}), std::nullopt);
  {
    RunningProgram running(program, dir);
    ASSERT_TRUE(running.Waiting());
    const auto next = dir / "Wrenfield Share" / ".wrenfield-share.dpkg-new";
    placeProgram(next);
    std::filesystem::rename(next, program);
    const auto r = running.Look();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["exe"], program.string() + " (deleted)") << r->dump();
    EXPECT_EQ((*r)["program"], program.string()) << r->dump();
  }
  {
    RunningProgram running(program, dir);
    ASSERT_TRUE(running.Waiting());
    std::filesystem::remove(program);
    const auto r = running.Look();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["exe"], program.string() + " (deleted)") << r->dump();
    EXPECT_TRUE((*r)["program"].is_null()) << r->dump();
    EXPECT_NE((*r)["program_error"].get<std::string>().find("削除されています"), std::string::npos) << r->dump();
  }
}

}  // namespace
