// What a sample of the delivery counters costs the UI thread (Linux): a
// child process holds one connection to a local listener and writes to it
// now and then, as FFmpeg does to the ingest, while this process holds
// thousands of other TCP connections open. Timed: the whole search
// (platform::TcpDeliveryOf: what finding a new connection costs, which the
// stream manager does on a thread of its own) and the watch's later samples
// (platform::TcpDeliveryWatch: the one connection asked for alone, which is
// what the UI thread pays each second).
//
//   delivery_bench [other-sockets] [samples]   defaults 8000 and 2000
//
// Prints the median, 95th percentile and maximum of each in milliseconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/tcp_delivery.h"

namespace {

int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4096) != 0) return -1;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  return fd;
}

struct Figures {
  double median, p95, max;
};

Figures timed(int samples, const std::function<void()>& fn) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int others = argc > 1 ? std::atoi(argv[1]) : 8000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 2000;
  rlimit lim{static_cast<rlim_t>(others + 1024), static_cast<rlim_t>(others + 1024)};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::fprintf(stderr, "could not raise the file limit\n");

  // The other sockets: half client ends, half accepted ends, all established.
  std::uint16_t otherPort = 0;
  int otherListener = listenLoopback(otherPort);
  std::vector<int> held;
  for (int i = 0; i + 1 < others; i += 2) {
    int c = connectTo(otherPort);
    int s = c < 0 ? -1 : ::accept4(otherListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 || s < 0) {
      std::fprintf(stderr, "stopped at %d other sockets\n", i);
      break;
    }
    held.push_back(c);
    held.push_back(s);
  }

  // "FFmpeg": a child with one connection to the "ingest", writing a little
  // every 100 ms; the ingest reads it all.
  std::uint16_t ingestPort = 0;
  int ingest = listenLoopback(ingestPort);
  const pid_t child = ::fork();
  if (child == 0) {
    for (int fd : held) ::close(fd);
    int fd = connectTo(ingestPort);
    char buf[1200] = {};
    for (;;) {
      if (::write(fd, buf, sizeof(buf)) < 0) _exit(1);
      ::usleep(100000);
    }
  }
  int peer = ::accept4(ingest, nullptr, nullptr, SOCK_CLOEXEC);
  if (::fork() == 0) {
    char buf[65536];
    while (::read(peer, buf, sizeof(buf)) > 0) {
    }
    _exit(0);
  }

  bool foundAll = true;
  const Figures search = timed(samples / 10, [&] { foundAll = platform::TcpDeliveryOf(child, ingestPort) && foundAll; });
  platform::TcpDeliveryWatch watch;
  (void)watch.Sample(child, ingestPort);
  bool exactAll = true;
  const Figures exact = timed(samples, [&] {
    const bool got = watch.Sample(child, ingestPort).has_value();
    exactAll = exactAll && got && watch.LastWasExact();
  });

  std::printf("other TCP sockets open: %zu\n", held.size());
  std::printf("whole search (first sample):  median %.3f ms  p95 %.3f ms  max %.3f ms%s\n", search.median,
              search.p95, search.max, foundAll ? "" : "  (NOT FOUND)");
  std::printf("one connection (later ones):  median %.3f ms  p95 %.3f ms  max %.3f ms%s\n", exact.median,
              exact.p95, exact.max, exactAll ? "" : "  (NOT ALWAYS EXACT)");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(peer);
  return foundAll && exactAll ? 0 : 1;
}
