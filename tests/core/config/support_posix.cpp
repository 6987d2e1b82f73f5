/*
 * Gives the settings tests control over the environment and over a real child process on POSIX
 * systems. A Child is started with the environment as it stands at that moment, so the variables
 * must be set before it is constructed. From then on it owns the process until Kill has ended and
 * reaped it.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/config/support.h"

extern char** environ;

namespace configtest {

std::vector<const char*> ConfigVariables() { return {"XDG_CONFIG_HOME", "HOME"}; }

OptPath GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::filesystem::path(v);
}

void SetEnv(const char* name, const OptPath& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void PointConfigAt(const std::filesystem::path& dir) {
  SetEnv("XDG_CONFIG_HOME", dir);
  SetEnv("HOME", std::filesystem::path("/nonexistent-home"));
}

std::filesystem::path SaverPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "config_saver";
}

struct Child::Impl {
  pid_t pid = -1;
};

Child::Child(const std::filesystem::path& exe, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must stay unchanged until the spawn call
  // returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&impl_->pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + exe.string());
  }
}

Child::~Child() { Kill(); }

void Child::Kill() {
  if (impl_->pid <= 0) return;
  ::kill(impl_->pid, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; without the retry, Kill could return while the child still
  // runs.
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a second Kill, such as the destructor's, do nothing instead of signalling a pid that may
  // have been reused.
  impl_->pid = -1;
}

}  // namespace configtest
