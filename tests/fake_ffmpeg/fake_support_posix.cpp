/*
 * Implements the environment and process helpers with POSIX calls and /proc. ProcessGone polls
 * gone() every 20 ms, and looks once even with a zero timeout. Signal 0 alone cannot tell a zombie
 * from a running process, so the state in /proc decides.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fake_ffmpeg/fake_support.h"

namespace fake {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
bool gone(std::int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // An orphan's zombie may linger when no one reaps it: dead all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name sits in parentheses and may itself contain one, so the search runs from the
  // right: in "42 (a) b) Z 1" the last ')' is followed by a space, then the state Z.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}
}  // namespace

bool ProcessGone(std::int64_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (gone(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void KillOnly(std::int64_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

std::int64_t CurrentPid() { return ::getpid(); }

}  // namespace fake
