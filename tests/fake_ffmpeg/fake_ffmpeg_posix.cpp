#include <spawn.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_ffmpeg/fake_ffmpeg_os.h"

extern char** environ;

namespace fakeos {

std::int64_t currentPid() { return ::getpid(); }

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void startGrandchild() {
  ::setenv("FAKE_FFMPEG_ROLE", "grandchild", 1);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid;
  // Plain posix_spawn: same process group, no death signal of its own.
  ::posix_spawn(&pid, self, nullptr, nullptr, argv, environ);
  ::unsetenv("FAKE_FFMPEG_ROLE");
}

std::string console() { return "none"; }

}  // namespace fakeos

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return fakeMain(args, "");
}
