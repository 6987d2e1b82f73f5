/*
 * Supplies the fake FFmpeg's operating-system calls on POSIX, and the entry point that hands the
 * arguments after the program name to fakeMain. A grandchild is this same executable launched
 * again, told its part through the environment, not the command line. The mismatch text stays
 * empty here.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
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

bool connectAndSend(std::uint16_t port, std::size_t bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
  char buf[4096] = {};
  while (bytes > 0) {
    // A write may take fewer bytes than offered, so the count drops by what was really taken:
    // 10000 bytes need at least three writes, of 4096, 4096 and 1808.
    ssize_t w = ::write(fd, buf, bytes < sizeof(buf) ? bytes : sizeof(buf));
    if (w <= 0) return false;
    bytes -= static_cast<std::size_t>(w);
  }
  return true;  // the descriptor stays open until the process ends
}

}  // namespace fakeos

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return fakeMain(args, "");
}
