// The registration as the launchers of a Linux login read it, over hostile
// window titles: GLib's own (`gio launch`, as GNOME Shell and most desktops
// start an entry themselves), and systemd's XDG autostart generator (GNOME
// and KDE sessions under systemd), whose ExecStart= is then read by systemd
// itself (`systemd --test --user` loads the unit and prints the command line
// it would run). Either way the program started, the probe, must be this
// program with the recorded choice.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "autostart/autostart.h"
#include "core/autostart/autostart_hostile.h"
#include "core/autostart/autostart_probe.h"
#include "fake_ffmpeg/fake_support.h"

extern char** environ;

namespace {

using autostart::Choice;
using autostart::Kind;

constexpr const char* kGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
constexpr const char* kSystemd = "/usr/lib/systemd/systemd";
constexpr const char* kUnit = "app-example.wrenfield.share@autostart.service";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv (found on PATH) with this process's environment, its output to
// `out` (when given), and returns its exit status (-1 when it did not run or
// end normally).
int run(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& out = std::nullopt) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    posix_spawn_file_actions_addopen(&actions, 1, out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// systemd's own quoting of a command line in its dump: words apart by
// spaces; inside double quotes, and outside, a backslash takes the next
// character as it is.
std::vector<std::string> splitSystemdCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) out.push_back(std::move(cur));
      cur.clear();
      inWord = false;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (inWord) out.push_back(std::move(cur));
  return out;
}

class Launchers : public ::testing::Test {
 protected:
  Launchers()
      : dir(fake::MakeTempDir("wrenfield-launchers")),
        xdg("XDG_CONFIG_HOME", (dir / "config").string()),
        xdgDirs("XDG_CONFIG_DIRS", (dir / "system").string()),
        recordEnv("WRENFIELD_PROBE_RECORD", (dir / "record.json").string()),
        entry(dir / "config" / "autostart" / "example.wrenfield.share.desktop"),
        // A folder name of the kind a user may pick: spaces, Japanese, and
        // the characters a shell or a launcher treats specially yet every
        // launcher here carries.
        program(dir / "Wrenfield Share ビルド (テスト) & a=b;c~#1" / "wrenfield-share") {
    // systemd's test mode refuses to run as root: then it runs as nobody,
    // who must be able to read what it reads.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::create_directories(dir / "system");
    std::filesystem::copy_file(probe::Built(), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
  }
  ~Launchers() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kGenerator)) << kGenerator << " is missing: run scripts/setup";
    ASSERT_TRUE(std::filesystem::exists(kSystemd)) << kSystemd << " is missing: run scripts/setup";
    ASSERT_EQ(run({"gio", "--version"}, dir / "gio-version.txt"), 0) << "gio is missing: run scripts/setup";
  }

  std::filesystem::path record() const { return dir / "record.json"; }

  // What GLib's launcher starts for the entry.
  std::optional<nlohmann::json> viaGio() {
    std::filesystem::remove(record());
    const int rc = run({"gio", "launch", entry.string()}, dir / "gio.txt");
    EXPECT_EQ(rc, 0) << readFile(dir / "gio.txt");
    return probe::ReadRecord(record());
  }

  // The command line systemd would run for the unit its generator makes of
  // the entry; empty when there is none (the reason is a test failure).
  std::vector<std::string> systemdCommand() {
    const auto units = dir / "units";
    std::filesystem::remove_all(units);
    std::filesystem::create_directories(units);
    std::filesystem::permissions(units, std::filesystem::perms::all);
    const auto said = dir / "generator.txt";
    EXPECT_EQ(run({kGenerator, units.string(), units.string(), units.string()}, said), 0) << readFile(said);
    const auto unit = units / kUnit;
    if (!std::filesystem::exists(unit)) {
      ADD_FAILURE() << "the generator made no unit: " << readFile(said) << "\n" << readFile(entry);
      return {};
    }
    const std::string unitText = readFile(unit);

    const auto runtime = dir / "runtime";
    std::filesystem::remove_all(runtime);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::all);
    fake::ScopedEnv unitPath("SYSTEMD_UNIT_PATH", units.string() + ":");
    fake::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.string());
    fake::ScopedEnv home("HOME", dir.string());
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const char* a : {kSystemd, "--test", "--user", "--no-pager"}) argv.emplace_back(a);
    argv.push_back(std::string("--unit=") + kUnit);
    const auto dump = dir / "dump.txt";
    run(argv, dump);
    const std::string text = readFile(dump);
    const auto at = text.find(std::string("-> Unit ") + kUnit + ":");
    const auto exec = at == std::string::npos ? at : text.find("-> ExecStart:", at);
    const std::string head = "Command Line: ";
    const auto line = exec == std::string::npos ? exec : text.find(head, exec);
    if (line == std::string::npos) {
      ADD_FAILURE() << "systemd did not load the unit:\n" << unitText << "\n" << text.substr(0, 4000);
      return {};
    }
    const auto begin = line + head.size();
    const auto end = text.find('\n', begin);
    return splitSystemdCommandLine(std::string_view(text).substr(begin, end - begin));
  }

  // Runs what systemd would run and returns what the program found.
  std::optional<nlohmann::json> viaSystemd() {
    const auto argv = systemdCommand();
    if (argv.empty()) return std::nullopt;
    EXPECT_EQ(argv, (std::vector<std::string>{program.string(), "--resume"}));
    std::filesystem::remove(record());
    EXPECT_EQ(run(argv, dir / "probe.txt"), 0) << readFile(dir / "probe.txt");
    return probe::ReadRecord(record());
  }

  // The program started is this program, with the recorded choice, and it
  // would show the tray's mark checked.
  void expectStarted(const std::optional<nlohmann::json>& r, const Choice& c) {
    ASSERT_TRUE(r) << "the program did not start";
    EXPECT_EQ((*r)["argv"], (std::vector<std::string>{program.string(), "--resume"})) << r->dump();
    EXPECT_EQ((*r)["program"], program.string()) << r->dump();
    EXPECT_EQ((*r)["request"], "choice") << r->dump();
    EXPECT_EQ(probe::ChoiceOf(*r), c) << r->dump();
    EXPECT_EQ(autostart::DecodeChoice((*r)["mark"].dump()), c) << r->dump();
  }

  std::filesystem::path dir;
  fake::ScopedEnv xdg, xdgDirs, recordEnv;
  std::filesystem::path entry;
  std::filesystem::path program;
};

TEST_F(Launchers, GioLaunchStartsThisProgramWithEveryHostileTitle) {
  for (const auto& title : autostarttest::HostileTitles()) {
    SCOPED_TRACE(title);
    const Choice c{Kind::Window, title, true};
    ASSERT_EQ(autostart::Register(program, c), std::nullopt);
    expectStarted(viaGio(), c);
  }
  const Choice camera{Kind::Camera, "USB カメラ \"1\" $x", false};
  ASSERT_EQ(autostart::Register(program, camera), std::nullopt);
  expectStarted(viaGio(), camera);
}

TEST_F(Launchers, SystemdsGeneratorAndSystemdStartThisProgramWithEveryHostileTitle) {
  for (const auto& title : autostarttest::HostileTitles()) {
    SCOPED_TRACE(title);
    const Choice c{Kind::Window, title, false};
    ASSERT_EQ(autostart::Register(program, c), std::nullopt);
    expectStarted(viaSystemd(), c);
  }
  const Choice monitor{Kind::Monitor, "モニター2 (1280x1024) `x`", true};
  ASSERT_EQ(autostart::Register(program, monitor), std::nullopt);
  expectStarted(viaSystemd(), monitor);
}

// What went wrong before: the choice in the Exec line. Kept as a check that
// the test would see it: the generator refuses a backslash in the old form.
TEST_F(Launchers, TheOlderFormWithTheTitleInTheExecLineIsWhatSystemdGotWrong) {
  std::vector<std::string> argv{program.string()};
  for (auto& a : autostart::FormatResumeArgs({Kind::Window, "C:\\x $HOME", false})) argv.push_back(a);
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << *autostart::DesktopEntry(argv);
  const auto units = dir / "units-old";
  std::filesystem::create_directories(units);
  run({kGenerator, units.string(), units.string(), units.string()}, dir / "old.txt");
  EXPECT_FALSE(std::filesystem::exists(units / kUnit)) << readFile(dir / "old.txt");
  // And this program does not count it as its registration.
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
}

}  // namespace
