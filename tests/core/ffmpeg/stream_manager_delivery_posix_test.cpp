#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/ffmpeg/stream_manager_fixture.h"
#include "platform/unique_fd_posix.h"

using namespace std::chrono_literals;
using platform::UniqueFd;

namespace {

struct Ingest {
  Ingest() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    // Bounds the accept and the reads of what it accepts.
    timeval bound{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    socklen_t len = sizeof(a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Accepts one connection and reads `n` bytes of it; true when they came.
  bool receive(std::size_t n) {
    peer = UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return false;
    std::vector<char> buf(64 * 1024);
    while (n > 0) {
      ssize_t r = ::read(peer.get(), buf.data(), std::min(buf.size(), n));
      if (r <= 0) return false;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/key-123"; }
  UniqueFd fd, peer;
  std::uint16_t port = 0;
};

}  // namespace

// The FFmpeg (below its supervisor) connects to the ingest's port from the
// address; what the ingest read is what is acknowledged.
TEST_F(StreamManagerTest, DeliveryOfTheChildsConnectionToTheIngestPort) {
  Ingest ingest;
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv connect("FAKE_FFMPEG_CONNECT", std::to_string(ingest.port) + ":50000");
  ASSERT_FALSE(manager.Start(Config(capture::TargetMonitor, false), ingest.url()));
  ASSERT_TRUE(ingest.receive(50000));
  std::optional<platform::TcpDelivery> d;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(d = manager.Delivery()) || d->BytesAcked < 50000) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no delivery of 50000 bytes seen";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(d->BytesAcked, 50001u);  // the handshake may count one
  EXPECT_EQ(d->BytesUnacked + d->BytesNotSent, 0u);

  manager.Stop();
  EXPECT_FALSE(manager.Delivery());
}

// An address without a port means the default one, not any connection the
// child holds.
TEST_F(StreamManagerTest, DeliveryOnlyOfTheAddressesPort) {
  Ingest ingest;
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv connect("FAKE_FFMPEG_CONNECT", std::to_string(ingest.port) + ":1000");
  ASSERT_FALSE(manager.Start(Config(capture::TargetMonitor, false), kURL));
  ASSERT_TRUE(ingest.receive(1000));
  ASSERT_TRUE(manager.Running());
  EXPECT_FALSE(manager.Delivery());
}
