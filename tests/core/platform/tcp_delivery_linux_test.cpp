#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_delivery.h"
#include "platform/unique_fd_posix.h"

using namespace std::chrono_literals;
using platform::TcpDelivery;
using platform::TcpDeliveryOf;
using platform::UniqueFd;

namespace {

// A listener on 127.0.0.1 with a port the kernel picked.
struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << errno;
    EXPECT_EQ(::listen(fd.get(), 4), 0) << errno;
    // Bounds every accept and every read of an accepted socket (it inherits it).
    timeval bound{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    socklen_t len = sizeof(a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  UniqueFd accept() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  UniqueFd fd;
  std::uint16_t port = 0;
};

// Both async-signal-safe: also used between fork and _exit.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  return fd;
}

std::size_t writeAll(int fd, std::size_t n) {
  char buf[4096];
  std::memset(buf, 'x', sizeof(buf));
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, buf, std::min(sizeof(buf), n - done));
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  return done;
}

// Writes without blocking until the kernel takes no more.
std::size_t writeUntilFull(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::vector<char> buf(64 * 1024, 'y');
  std::size_t total = 0;
  for (;;) {
    ssize_t w = ::write(fd, buf.data(), buf.size());
    if (w <= 0) break;
    total += static_cast<std::size_t>(w);
  }
  ::fcntl(fd, F_SETFL, flags);
  return total;
}

std::size_t readExactly(int fd, std::size_t n) {
  std::vector<char> buf(64 * 1024);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf.data(), std::min(buf.size(), n - done));
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Polls `fn` until it holds, for at most `bound`.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds bound = 10s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::uint64_t ackedOf(std::int64_t pid, std::uint16_t port) {
  auto d = TcpDeliveryOf(pid, port);
  return d ? d->BytesAcked : 0;
}

// The handshake's SYN may count as one acknowledged byte.
void expectAckedAbout(std::uint64_t acked, std::uint64_t written) {
  EXPECT_GE(acked, written);
  EXPECT_LE(acked, written + 1);
}

TEST(TcpDelivery, AckedGrowsAsThePeerReadsAndWaitingBytesGrowWhenItStops) {
  Listener listener;
  const auto self = static_cast<std::int64_t>(::getpid());
  EXPECT_FALSE(TcpDeliveryOf(self, listener.port)) << "a listener is no connection";

  UniqueFd client(connectTo(listener.port));
  ASSERT_TRUE(client);
  UniqueFd server = listener.accept();
  ASSERT_TRUE(server);

  ASSERT_EQ(writeAll(client.get(), 100000), 100000u);
  ASSERT_EQ(readExactly(server.get(), 100000), 100000u);
  ASSERT_TRUE(eventually([&] { return ackedOf(self, listener.port) >= 100000; }));
  auto d = TcpDeliveryOf(self, listener.port);
  ASSERT_TRUE(d);
  expectAckedAbout(d->BytesAcked, 100000);
  EXPECT_EQ(d->BytesUnacked, 0u);
  EXPECT_EQ(d->BytesNotSent, 0u);
  EXPECT_TRUE(d->SeesNotSent);

  // The peer stops reading: once its buffer is full, the rest waits with us.
  std::size_t more = writeUntilFull(client.get());
  ASSERT_GT(more, 0u);
  std::optional<TcpDelivery> stuck, later;
  ASSERT_TRUE(eventually([&] {
    stuck = later;
    later = TcpDeliveryOf(self, listener.port);
    return stuck && later && later->BytesNotSent > 0 && later->BytesAcked == stuck->BytesAcked;
  }));
  EXPECT_LT(later->BytesAcked, 100000 + more);
  // Everything written is accounted for: acknowledged, in flight or unsent.
  EXPECT_EQ(later->BytesAcked - d->BytesAcked + later->BytesUnacked + later->BytesNotSent, more);

  // It reads again: all of it arrives and is acknowledged.
  ASSERT_EQ(readExactly(server.get(), more), more);
  ASSERT_TRUE(eventually([&] { return ackedOf(self, listener.port) >= 100000 + more; }));
  auto done = TcpDeliveryOf(self, listener.port);
  ASSERT_TRUE(done);
  expectAckedAbout(done->BytesAcked, 100000 + more);
  EXPECT_EQ(done->BytesNotSent, 0u);
}

TEST(TcpDelivery, OfTheBusiestConnectionToThatPort) {
  Listener listener;
  const auto self = static_cast<std::int64_t>(::getpid());
  UniqueFd idle(connectTo(listener.port));
  UniqueFd idlePeer = listener.accept();
  UniqueFd busy(connectTo(listener.port));
  UniqueFd busyPeer = listener.accept();
  ASSERT_TRUE(idle && idlePeer && busy && busyPeer);
  ASSERT_EQ(writeAll(busy.get(), 20000), 20000u);
  ASSERT_EQ(readExactly(busyPeer.get(), 20000), 20000u);
  ASSERT_TRUE(eventually([&] { return ackedOf(self, listener.port) >= 20000; }));
  expectAckedAbout(ackedOf(self, listener.port), 20000);
}

// A child that forks a grandchild, which connects, sends `bytes` and waits
// to be killed; the child waits too.
struct Tree {
  Tree(std::uint16_t port, std::size_t bytes) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    child = ::fork();
    if (child == 0) {
      pid_t g = ::fork();
      if (g == 0) {
        int fd = connectTo(port);
        if (fd < 0 || writeAll(fd, bytes) != bytes) ::_exit(1);
        for (;;) ::pause();
      }
      if (::write(ready[1], &g, sizeof(g)) != sizeof(g)) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    EXPECT_EQ(::read(ready[0], &grandchild, sizeof(grandchild)), static_cast<ssize_t>(sizeof(grandchild)));
    ::close(ready[0]);
  }
  ~Tree() {
    for (pid_t p : {grandchild, child}) {
      if (p > 0) ::kill(p, SIGKILL);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
  pid_t child = -1;
  pid_t grandchild = -1;
};

TEST(TcpDelivery, FoundThroughTheDescendantsOfTheProcess) {
  Listener listener;
  Listener other;
  Tree tree(listener.port, 30000);
  ASSERT_GT(tree.grandchild, 0);
  UniqueFd peer = listener.accept();
  ASSERT_TRUE(peer);
  ASSERT_EQ(readExactly(peer.get(), 30000), 30000u);
  ASSERT_TRUE(eventually([&] { return ackedOf(tree.child, listener.port) >= 30000; }));

  // A process beside the tree, holding nothing.
  pid_t stranger = ::fork();
  if (stranger == 0) {
    for (;;) ::pause();
  }
  const struct {
    std::int64_t pid;
    std::uint16_t port;
    bool found;
  } cases[] = {
      {tree.child, listener.port, true},       // the socket is the grandchild's
      {tree.grandchild, listener.port, true},  // its holder itself
      {::getpid(), listener.port, true},       // the whole tree below us
      {tree.child, other.port, false},         // another port
      {stranger, listener.port, false},        // a process outside the tree
      {0, listener.port, false},
      {-1, listener.port, false},
      {999999999, listener.port, false},  // no such process
  };
  for (const auto& c : cases) {
    auto d = TcpDeliveryOf(c.pid, c.port);
    EXPECT_EQ(d.has_value(), c.found) << "pid " << c.pid << " port " << c.port;
    if (d && c.found) expectAckedAbout(d->BytesAcked, 30000);
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// Runs `fn` on a thread of its own in a fresh network namespace (namespaces
// are per thread), so the rest of the test program keeps the machine's.
// Returns 0, or why this user may not make one.
int inPrivateNetwork(const std::function<void()>& fn) {
  int error = 0;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    fn();
  });
  t.join();
  return error;
}

void loopbackUp() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof(r.ifr_name), "lo");
  ASSERT_EQ(::ioctl(s.get(), SIOCGIFFLAGS, &r), 0) << errno;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(s.get(), SIOCSIFFLAGS, &r), 0) << errno;
}

// nft in this thread's network namespace: a child inherits the namespace
// of the thread that starts it.
int nft(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("nft")};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t p = ::fork();
  if (p == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp("nft", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(p, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Packets to the peer dropped where they arrive (as a dead network loses
// them: sent, never acknowledged) or where they leave (refused by this
// machine: they stay unsent). Either way nothing more is acknowledged while
// the bytes wait, and once the rule goes they all arrive.
TEST(TcpDelivery, DroppedPacketsStopTheAcknowledgements) {
  const struct {
    const char* hook;
    bool sentNotAcked;  // else: not even sent
  } cases[] = {{"input", true}, {"output", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    int error = inPrivateNetwork([&] {
      loopbackUp();
      Listener listener;
      const auto self = static_cast<std::int64_t>(::getpid());
      UniqueFd client(connectTo(listener.port));
      ASSERT_TRUE(client);
      UniqueFd server = listener.accept();
      ASSERT_TRUE(server);
      ASSERT_EQ(writeAll(client.get(), 10000), 10000u);
      ASSERT_EQ(readExactly(server.get(), 10000), 10000u);
      ASSERT_TRUE(eventually([&] { return ackedOf(self, listener.port) >= 10000; }));
      const std::uint64_t before = ackedOf(self, listener.port);

      ASSERT_EQ(nft({"add", "table", "inet", "t"}), 0) << "nft is missing (scripts/setup installs it)";
      ASSERT_EQ(nft({"add", "chain", "inet", "t", "c",
                     std::string("{ type filter hook ") + c.hook + " priority 0; }"}),
                0);
      ASSERT_EQ(nft({"add", "rule", "inet", "t", "c", "tcp", "dport", std::to_string(listener.port), "drop"}),
                0);

      // Less than the peer's window: nothing holds it back but the network.
      ASSERT_EQ(writeAll(client.get(), 20000), 20000u);
      std::optional<TcpDelivery> d;
      ASSERT_TRUE(eventually([&] {
        d = TcpDeliveryOf(self, listener.port);
        return d && d->BytesUnacked + d->BytesNotSent == 20000;
      }));
      std::this_thread::sleep_for(1s);
      d = TcpDeliveryOf(self, listener.port);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->BytesAcked, before) << "acknowledged through a dead network";
      EXPECT_EQ(d->BytesUnacked + d->BytesNotSent, 20000u);
      if (c.sentNotAcked) {
        EXPECT_EQ(d->BytesUnacked, 20000u);
      } else {
        EXPECT_EQ(d->BytesNotSent, 20000u);
      }

      // The rule goes: the retransmissions arrive.
      ASSERT_EQ(nft({"delete", "table", "inet", "t"}), 0);
      ASSERT_EQ(readExactly(server.get(), 20000), 20000u);
      ASSERT_TRUE(eventually([&] { return ackedOf(self, listener.port) >= before + 20000; }, 15s));
      d = TcpDeliveryOf(self, listener.port);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->BytesAcked, before + 20000);
      EXPECT_EQ(d->BytesUnacked + d->BytesNotSent, 0u);
    });
    if (error) GTEST_SKIP() << "no network namespace for this user (unshare: " << std::strerror(error) << ")";
  }
}

}  // namespace

namespace {

// After the first search the watch asks for the one connection alone, and
// searches again once that connection is gone.
TEST(TcpDeliveryWatch, AsksForTheFoundConnectionAloneUntilItIsGone) {
  Listener listener, other;
  const auto self = static_cast<std::int64_t>(::getpid());
  platform::TcpDeliveryWatch watch;
  EXPECT_FALSE(watch.Sample(self, listener.port));

  // A busier connection of this process to another port is not the one.
  UniqueFd busy(connectTo(other.port));
  UniqueFd busyPeer = other.accept();
  ASSERT_EQ(writeAll(busy.get(), 300000), 300000u);
  ASSERT_EQ(readExactly(busyPeer.get(), 300000), 300000u);

  UniqueFd client(connectTo(listener.port));
  UniqueFd server = listener.accept();
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(watch.Sample(self, listener.port));
  EXPECT_FALSE(watch.LastWasExact());
  EXPECT_TRUE(watch.Knows(self, listener.port));
  EXPECT_FALSE(watch.Knows(self + 1, listener.port));

  ASSERT_EQ(writeAll(client.get(), 100000), 100000u);
  ASSERT_EQ(readExactly(server.get(), 100000), 100000u);
  std::optional<TcpDelivery> d;
  ASSERT_TRUE(eventually([&] {
    d = watch.Sample(self, listener.port);
    return d && d->BytesAcked >= 100000;
  }));
  EXPECT_TRUE(watch.LastWasExact());
  expectAckedAbout(d->BytesAcked, 100000);

  // Gone: nothing to find until a new connection, which is found afresh.
  client.reset();
  server.reset();
  ASSERT_TRUE(eventually([&] { return !watch.Sample(self, listener.port); }));
  EXPECT_FALSE(watch.Knows(self, listener.port));
  UniqueFd again(connectTo(listener.port));
  UniqueFd againPeer = listener.accept();
  d = watch.Sample(self, listener.port);
  ASSERT_TRUE(d);
  EXPECT_FALSE(watch.LastWasExact());
  EXPECT_LT(d->BytesAcked, 100000u);
  ASSERT_TRUE(watch.Sample(self, listener.port));
  EXPECT_TRUE(watch.LastWasExact());
}

}  // namespace
