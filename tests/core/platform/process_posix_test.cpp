/*
 * Starts children through the process layer and checks on the POSIX side what they inherited and
 * what they leave behind. The inheritance tests spoil this program's own state first, with stray
 * descriptors or a changed signal setup, then read the running child's state from /proc. The rest
 * cover log file permissions, the zombie between wait and reap, and a standard input pipe whose
 * reader has gone.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "core/platform/process_test_support.h"

using namespace std::chrono_literals;

namespace {

// The returned text keeps the tab after the colon, so "SigBlk:\t0" gives "\t0". A missing process
// or field gives "".
std::string statusField(std::int64_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

// The line reads "pid (name) state ...". The name may itself hold spaces or parentheses, so the
// search starts from the last ')' and skips it and one space. Returns 0 once the process has no
// /proc entry.
char procState(std::int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  return line[line.rfind(')') + 2];
}

}  // namespace

TEST_F(ProcessTest, OnlyTheThreeStreamsReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto p = startFake({});
  ASSERT_TRUE(p);
  // The fake writes its id once it runs; by then exec is long done.
  auto program = programPid();
  ASSERT_TRUE(program);
  std::set<std::string> fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*program) + "/fd"))
    fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*program) + "/fd/0"), "/dev/null");
  // The program leads a group of its own, which takes along what it starts.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(*program)), *program);
  ::close(leaky);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(ProcessTest, ErrorFileIsOwnerOnly) {
  // With no mask to strip bits, the 0600 below must come from the process layer itself.
  mode_t oldMask = ::umask(0);
  auto fresh = dir / "fresh.log";
  auto old = dir / "old.log";
  {
    std::ofstream f(old);
    f << "rtmp://host/live/secret\n";
  }
  ::chmod(old.c_str(), 0666);
  // One path is created by the start; the other exists with mode 0666 and must be tightened.
  for (const auto& log : {fresh, old}) {
    auto p = startFake({}, log);
    ASSERT_TRUE(p && p->waitFor(20s));
    p->reap();
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << log;
  }
  ::umask(oldMask);
}

TEST_F(ProcessTest, WaitLeavesTheProcessIdReservedUntilReap) {
  auto p = startFake({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitFor(20s));
  p->wait();
  // A zombie still occupies its id, so no new process can be given it before reap.
  EXPECT_EQ(procState(p->pid()), 'Z');
  p->reap();
  EXPECT_EQ(procState(p->pid()), 0);
}

TEST_F(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  std::unique_ptr<platform::Process> p;
  // Linux ties a parent-death signal to the creating thread, so that thread has to be gone before
  // the check.
  std::thread([&] { p = startFake({}); }).join();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->waitFor(500ms));
}

TEST_F(ProcessTest, ChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  // Blocked and ignored signals survive exec, unlike handlers. Both settings are restored before
  // the first ASSERT can leave the test.
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto p = startFake({});
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p);
  auto program = programPid();
  ASSERT_TRUE(program);
  EXPECT_EQ(statusField(*program, "SigBlk"), "\t0000000000000000");
  EXPECT_EQ(statusField(*program, "SigIgn"), "\t0000000000000000");
}

// Standard input from a pipe the program writes: the child reads exactly
// what was written; once it has ended, a write fails instead of raising
// SIGPIPE (which would end this test program) or waiting forever.
TEST_F(ProcessTest, InputPipeCarriesTheWritesAndFailsOnceTheChildEnded) {
  const auto out = dir / "stdin.bin";
  platform::ProcessOptions o;
  o.program = "/bin/sh";
  // head stops after six bytes, so the two writes of three end the child while the pipe is still
  // open.
  o.args = {"-c", "head -c 6 >'" + out.string() + "'"};
  o.inputPipe = true;
  auto started = platform::Process::start(o);
  ASSERT_TRUE(started.process) << started.error->message();
  auto& p = *started.process;
  EXPECT_TRUE(p.writeInput("abc", 3));
  EXPECT_TRUE(p.writeInput("def", 3));
  ASSERT_TRUE(p.waitFor(10s));
  std::ifstream in(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "abcdef");
  // More than the pipe holds: it must fail, not wait for a reader.
  const std::string big(4 << 20, 'x');
  EXPECT_FALSE(p.writeInput(big.data(), big.size()));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
  p.closeInput();
  EXPECT_FALSE(p.writeInput("x", 1));
}
