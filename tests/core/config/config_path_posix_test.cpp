/*
 * Checks where config::configPath puts the file on POSIX systems, which permissions and errors
 * config::Save gives, and that config::Load reads regular files only. The environment is shared by
 * the whole process, so EnvGuard puts the variables back after a test, and the fixture points the
 * configuration at a random temporary folder before Save or Load runs. Some tests then plant a
 * directory, a FIFO or a link where the program expects its own file and look at what comes back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include "config/config.h"
#include "core/config/support.h"

namespace {

namespace fs = std::filesystem;
using configtest::OptPath;

// Puts the configuration variables back when it goes out of scope, even if an ASSERT returns
// early; one that was unset is unset again. It keeps the name pointers without copying the text,
// so the names must outlive it.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* v : configtest::ConfigVariables()) saved_.emplace_back(v, configtest::GetEnv(v));
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) configtest::SetEnv(name, value);
  }

 private:
  std::vector<std::pair<const char*, OptPath>> saved_;
};

// An absolute XDG_CONFIG_HOME wins and needs no HOME. An empty or relative one counts as unset, so
// "relative/cfg" with HOME "/home/u" leads to "/home/u/.config"; with no usable HOME either, the
// result is an error. Doubled and trailing slashes disappear.
TEST(ConfigPathPosix, FollowsXdgThenHome) {
  struct Case {
    OptPath xdg, home;
    std::string want;  // empty: no folder can be determined
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/WrenfieldShare/config.json"},
      {"/x/cfg", std::nullopt, "/x/cfg/WrenfieldShare/config.json"},
      {"/x//cfg/", "/home/u", "/x/cfg/WrenfieldShare/config.json"},
      {std::nullopt, "/home/u", "/home/u/.config/WrenfieldShare/config.json"},
      {"", "/home/u/", "/home/u/.config/WrenfieldShare/config.json"},
      {"relative/cfg", "/home/u", "/home/u/.config/WrenfieldShare/config.json"},  // relative XDG is ignored
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
      {"relative/cfg", std::nullopt, ""},
  };
  EnvGuard guard;
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_CONFIG_HOME=" + (c.xdg ? c.xdg->string() : "(unset)") +
                 " HOME=" + (c.home ? c.home->string() : "(unset)"));
    configtest::SetEnv("XDG_CONFIG_HOME", c.xdg);
    configtest::SetEnv("HOME", c.home);
    const auto got = config::configPath();
    if (c.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<platform::Error>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<fs::path>(got));
      EXPECT_EQ(std::get<fs::path>(got).string(), c.want);
    }
  }
}

class ConfigFilesPosix : public ::testing::Test {
 protected:
  // The folder is named but not created, so Save has to make "parent" itself. guard_ is a member
  // and has therefore saved the real variables before this runs.
  void SetUp() override {
    std::random_device rd;
    root_ =
        fs::temp_directory_path() / ("wrenfield-config-posix-" + std::to_string(rd()) + std::to_string(rd()));
    configtest::PointConfigAt(root_ / "parent");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  EnvGuard guard_;
  fs::path root_;
};

TEST_F(ConfigFilesPosix, FoldersAndFileAreOwnerOnly) {
  const mode_t old = ::umask(0);  // show what Save asks for, not what the umask leaves
  // Under a umask of 077 a folder requested as 0777 would still show 0700 and hide the mistake.
  // The old umask returns before the first ASSERT, which could otherwise leave it changed for
  // later tests.
  const auto err = config::Save(config::Config{"k"});
  ::umask(old);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(modeOf(root_ / "parent"), 0700u);
  EXPECT_EQ(modeOf(root_ / "parent" / "WrenfieldShare"), 0700u);
  EXPECT_EQ(modeOf(root_ / "parent" / "WrenfieldShare" / "config.json"), 0600u);
}

TEST_F(ConfigFilesPosix, ErrorsAreTheSystemsOwn) {
  // A directory in the temporary file's place makes opening it for writing fail with EISDIR.
  // Further down, a plain file as "parent" makes creating the folder fail with ENOTDIR.
  fs::create_directories(root_ / "parent" / "WrenfieldShare" / "config.json.tmp");
  auto err = config::Save(config::Config{"k"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), platform::systemError(EISDIR).message());

  fs::remove_all(root_);
  fs::create_directories(root_);
  std::ofstream(root_ / "parent") << "file";
  err = config::Save(config::Config{"k"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), platform::systemError(ENOTDIR).message());
}

// A FIFO has no end until its writer goes: reading it at start-up would
// hang the program's first window forever. Load must not even wait for a
// writer to appear.
TEST_F(ConfigFilesPosix, AFifoIsNotReadAndDoesNotBlock) {
  const fs::path file = root_ / "parent" / "WrenfieldShare" / "config.json";
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

  for (const bool withWriter : {false, true}) {
    SCOPED_TRACE(withWriter ? "a writer holds it open with a valid file's bytes" : "nobody writes");
    int writer = -1;
    if (withWriter) {
      // O_RDWR opens a FIFO without waiting for a reader (Linux).
      writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      const std::string bytes = "{\"stream_key\":\"fifo\"}";
      ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Load runs on its own thread so that this one can give up after ten seconds. A blocked Load
    // must be released before load.get(), which waits without limit.
    auto load = std::async(std::launch::async, [] { return config::Load(); });
    const bool done = load.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(done) << "Load blocked on the FIFO";
    if (!done) {
      // Let the stuck reader see an end so the test can finish.
      if (writer < 0) writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ::close(writer);
      writer = -1;
    }
    // Empty in both rounds: the waiting bytes are a valid file, so "fifo" here would mean Load had
    // read them.
    EXPECT_EQ(load.get().StreamKey, "");
    if (writer >= 0) ::close(writer);
  }
}

// A link to an endless device must not grow memory until allocation fails.
TEST_F(ConfigFilesPosix, ALinkToAnEndlessDeviceGivesAnEmptyKey) {
  const fs::path file = root_ / "parent" / "WrenfieldShare" / "config.json";
  fs::create_directories(file.parent_path());
  for (const char* device : {"/dev/zero", "/dev/urandom", "/dev/null"}) {
    SCOPED_TRACE(device);
    fs::remove(file);
    fs::create_symlink(device, file);
    // Starts non-empty, so the empty key below can only come from Load.
    config::Config got{"unset"};
    EXPECT_NO_THROW(got = config::Load());
    EXPECT_EQ(got.StreamKey, "");
  }
}

// Following a link is fine when it leads to a regular file.
TEST_F(ConfigFilesPosix, ALinkToARegularFileIsRead) {
  const fs::path file = root_ / "parent" / "WrenfieldShare" / "config.json";
  fs::create_directories(file.parent_path());
  std::ofstream(root_ / "elsewhere.json") << "{\"stream_key\":\"linked\"}";
  fs::create_symlink(root_ / "elsewhere.json", file);
  EXPECT_EQ(config::Load().StreamKey, "linked");
}

}  // namespace
