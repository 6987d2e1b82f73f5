// Where the guard lives on Linux and whom it trusts.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "core/instance/instance_test_support.h"
#include "instance/instance.h"

using namespace std::chrono_literals;
using instance::SingleInstance;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// The folder used when $XDG_RUNTIME_DIR is missing or unsafe; removed at the end.
struct FallbackFolder {
  explicit FallbackFolder(const std::string& appId)
      : path("/tmp/" + appId + "-" + std::to_string(::geteuid())) {}
  ~FallbackFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

bool isEmptyFolder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

}  // namespace

bool HostGone(std::int64_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const fs::path proc = "/proc/" + std::to_string(pid);
  for (;;) {
    std::error_code ec;
    std::ifstream stat(proc / "stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    const auto threads = std::distance(fs::directory_iterator(proc / "task", ec), fs::directory_iterator());
    if (ec || (zombie && threads <= 1)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(InstanceTest, AStaleSocketFromAKilledCopyIsReplaced) {
  auto host = startHost("dead");
  ASSERT_TRUE(host);
  ASSERT_EQ(waitForFile(dir / "dead.role"), "first");
  killHost(*host, "dead");
  const fs::path socketFile = runtime / (appId + ".sock");
  ASSERT_TRUE(fs::is_socket(socketFile)) << "the killed copy left its socket behind";

  std::atomic<int> activations{0};
  auto first = SingleInstance::Acquire(appId, [&] { ++activations; });
  EXPECT_TRUE(first->IsFirst());
  auto second = SingleInstance::Acquire(appId, nullptr);
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
  EXPECT_EQ(activations, 1);

  first.reset();
  EXPECT_FALSE(fs::exists(socketFile)) << "an orderly end leaves nothing to connect to";
}

// A runtime folder so deep that a socket's path in it would not fit an
// address (108 bytes) still guards: the rendezvous moves to one that fits.
TEST_F(InstanceTest, ARuntimeFolderTooDeepForASocketStillGuards) {
  FallbackFolder fallback(appId);
  fs::path deep = runtime;
  while (deep.string().size() <= 120) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  for (fs::path p = deep; p != runtime; p = p.parent_path()) ::chmod(p.c_str(), 0700);
  fake::ScopedEnv env("XDG_RUNTIME_DIR", deep.string());

  auto host = startHost("deep");
  ASSERT_TRUE(host);
  ASSERT_EQ(waitForFile(dir / "deep.role"), "first");
  auto second = SingleInstance::Acquire(appId, nullptr);
  EXPECT_FALSE(second->IsFirst());
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
  EXPECT_EQ(waitForFile(dir / "deep.activations"), "1");
  killHost(*host, "deep");
}

// A first copy that is stopped (or hung) holds the guard but answers
// nothing: the later start is told so, to say it instead of ending silently.
TEST_F(InstanceTest, AStoppedFirstCopyIsNotAnswering) {
  auto host = startHost("stopped");
  ASSERT_TRUE(host);
  ASSERT_EQ(waitForFile(dir / "stopped.role"), "first");
  const auto pid = waitForFile(dir / "stopped.pid");
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stoll(*pid)), SIGSTOP), 0);
  auto second = SingleInstance::Acquire(appId, nullptr);
  EXPECT_FALSE(second->IsFirst());
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::NotAnswering);
  ::kill(static_cast<pid_t>(std::stoll(*pid)), SIGCONT);
  killHost(*host, "stopped");
}

// A runtime folder someone else can enter (or that is not a folder at all) is
// passed over for the private one under /tmp; the guard still works there.
TEST_F(InstanceTest, AnUnsafeRuntimeFolderIsNotUsed) {
  const struct {
    const char* name;
    std::function<std::string(const fs::path& scratch)> make;  // the $XDG_RUNTIME_DIR value
    bool needsRoot;
  } cases[] = {
      {"readable by the group",
       [](const fs::path& d) {
         ::chmod(d.c_str(), 0750);
         return d.string();
       },
       false},
      {"open to everyone",
       [](const fs::path& d) {
         ::chmod(d.c_str(), 0777);
         return d.string();
       },
       false},
      {"searchable by others",
       [](const fs::path& d) {
         ::chmod(d.c_str(), 0701);
         return d.string();
       },
       false},
      {"owned by another user",
       [](const fs::path& d) {
         ::chown(d.c_str(), kNobody, kNobody);
         return d.string();
       },
       true},
      {"a relative path", [](const fs::path&) { return std::string("relative-runtime"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    const fs::path scratch = fake::MakeTempDir("wrenfield-unsafe");
    ::chmod(scratch.c_str(), 0700);
    FallbackFolder fallback(appId);
    {
      fake::ScopedEnv env("XDG_RUNTIME_DIR", c.make(scratch));
      std::atomic<int> activations{0};
      auto first = SingleInstance::Acquire(appId, [&] { ++activations; });
      EXPECT_TRUE(first->IsFirst());
      EXPECT_TRUE(first->Guarded());
      EXPECT_TRUE(isEmptyFolder(scratch)) << "nothing may be put into the unsafe folder";
      EXPECT_TRUE(fs::is_socket(fallback.path / (appId + ".sock")));
      EXPECT_EQ(fs::status(fallback.path).permissions() & fs::perms::all, fs::perms::owner_all);

      auto second = SingleInstance::Acquire(appId, nullptr);
      EXPECT_FALSE(second->IsFirst());
      EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
      EXPECT_EQ(activations, 1);
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  EXPECT_FALSE(fs::exists("relative-runtime"));
}

// Without $XDG_RUNTIME_DIR the folder's name in /tmp is known to everyone. If
// someone else got there first, nothing of ours goes in: the copy runs
// without the guard rather than talk to a stranger or fail to start.
TEST_F(InstanceTest, AnUnsafeFallbackFolderMeansRunningUnguarded) {
  fake::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  const struct {
    const char* name;
    std::function<void(const fs::path& fallback, const fs::path& elsewhere)> make;
    bool needsRoot;
  } cases[] = {
      {"open to others",
       [](const fs::path& f, const fs::path&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0777);
       },
       false},
      {"a link to a private folder",
       [](const fs::path& f, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, f); },
       false},
      {"owned by another user",
       [](const fs::path& f, const fs::path&) {
         ::mkdir(f.c_str(), 0700);
         ::chown(f.c_str(), kNobody, kNobody);
       },
       true},
      {"a file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    FallbackFolder fallback(appId);
    const fs::path elsewhere = fake::MakeTempDir("wrenfield-elsewhere");
    ::chmod(elsewhere.c_str(), 0700);
    c.make(fallback.path, elsewhere);
    {
      auto first = SingleInstance::Acquire(appId, nullptr);
      EXPECT_TRUE(first->IsFirst());
      EXPECT_FALSE(first->Guarded());
      auto second = SingleInstance::Acquire(appId, nullptr);
      EXPECT_TRUE(second->IsFirst());
      EXPECT_FALSE(second->Guarded());
      EXPECT_EQ(second->ActivateFirst(), instance::Handover::Unreached);
    }
    EXPECT_TRUE(isEmptyFolder(elsewhere));
    if (fs::is_directory(fs::symlink_status(fallback.path))) {
      EXPECT_TRUE(isEmptyFolder(fallback.path));
    }
    std::error_code ec;
    fs::remove(fallback.path, ec);  // the link, not its target
    fs::remove_all(elsewhere, ec);
  }
}

// A listener in our folder that belongs to someone else is never told
// anything: neither a socket file of another user nor a listener whose
// process runs as another user.
TEST_F(InstanceTest, AFirstCopyOfAnotherUserIsNotAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's listener needs root";
  enum class Foreign { SocketFile, ListeningProcess };
  for (Foreign foreign : {Foreign::SocketFile, Foreign::ListeningProcess}) {
    SCOPED_TRACE(foreign == Foreign::SocketFile ? "socket file" : "listening process");
    const std::string lockPath = (runtime / (appId + ".lock")).string();
    const std::string socketPath = (runtime / (appId + ".sock")).string();
    ::unlink(socketPath.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int ready[2], done[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(report), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only system calls from here on: the test process may have threads.
      ::close(ready[0]), ::close(done[1]), ::close(report[0]);
      const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || s < 0 ||
          ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        ::_exit(1);
      if (foreign == Foreign::SocketFile && ::chown(addr.sun_path, kNobody, kNobody) != 0) ::_exit(1);
      // The peer's credentials are those of the process when it listens.
      if (foreign == Foreign::ListeningProcess &&
          (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0))
        ::_exit(1);
      if (::listen(s, 4) != 0) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      char asked = 'n';
      for (;;) {
        pollfd fds[2] = {{s, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) break;
        const int c = ::accept(s, nullptr, nullptr);
        pollfd in{c, POLLIN, 0};
        char byte;
        if (c >= 0 && ::poll(&in, 1, 500) > 0 && ::read(c, &byte, 1) == 1) asked = 'y';
        if (c >= 0) ::close(c);
      }
      (void)!::write(report[1], &asked, 1);
      ::_exit(0);
    }
    ::close(ready[1]), ::close(done[0]), ::close(report[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the foreign listener did not start";

    auto second = SingleInstance::Acquire(appId, nullptr);
    EXPECT_FALSE(second->IsFirst()) << "the foreign copy holds the lock";
    EXPECT_EQ(second->ActivateFirst(), instance::Handover::Unreached);

    ::close(done[1]);
    char asked = 0;
    EXPECT_EQ(::read(report[0], &asked, 1), 1);
    EXPECT_EQ(asked, 'n') << "a request reached another user's listener";
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]), ::close(report[0]);
    ::unlink(socketPath.c_str());
  }
}

// A copy that holds the lock without listening is on its way out (or only
// just starting): a start that meets it waits for it rather than becoming a
// later start with nobody to ask.
TEST_F(InstanceTest, ALockHeldByACopyOnItsWayOutIsTakenOver) {
  const std::string lockPath = (runtime / (appId + ".lock")).string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::usleep(300 * 1000);
    ::_exit(0);  // the kernel lets go of the lock
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  std::atomic<int> activations{0};
  auto first = SingleInstance::Acquire(appId, [&] { ++activations; });
  EXPECT_TRUE(first->IsFirst());
  EXPECT_TRUE(first->Guarded());
  int status = 0;
  ::waitpid(child, &status, 0);
  auto second = SingleInstance::Acquire(appId, nullptr);
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
  EXPECT_EQ(activations, 1);
}
