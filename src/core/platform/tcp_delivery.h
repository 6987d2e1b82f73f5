#pragma once
// How far a process's TCP stream to a peer has really got: what the peer has
// acknowledged, and what still waits in the kernel. A program that writes
// into a dead connection keeps "succeeding" until the socket buffers fill,
// which at a low bit rate takes minutes; these counters tell at once.

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

struct TcpDelivery {
  std::uint64_t BytesAcked = 0;    // acknowledged by the peer since the connection began
  std::uint64_t BytesUnacked = 0;  // sent and not yet acknowledged
  std::uint64_t BytesNotSent = 0;  // written by the process, not yet sent
  // Whether BytesNotSent is told at all. Windows does not tell it (nor do
  // old Linux kernels): there a backlog waiting to be sent stays unseen.
  bool SeesNotSent = true;
};

// The established connection to remote TCP port `remotePort` (any address)
// held by process `pid` or one of its descendants; with several, the one
// with the most bytes acknowledged. nullopt when there is none, or when this
// platform or user may not read the counters. Unprivileged; any thread;
// never blocks for long.
std::optional<TcpDelivery> TcpDeliveryOf(std::int64_t pid, std::uint16_t remotePort);

// TcpDeliveryOf, sampled again and again at a price a UI thread can pay:
// once the connection is found, later samples ask the system for that one
// connection alone (Linux: an exact sock_diag request by its addresses and
// cookie; Windows: its statistics by its row), and search the whole tables
// again at the sample after the one that found it gone, or when the process
// or port changed. On Windows,
// once the statistics of a found connection proved unavailable (a normal
// user, Wine) three times in a row, it stops asking: nullopt from then on.
// Owned and used by one thread at a time.
class TcpDeliveryWatch {
 public:
  TcpDeliveryWatch();
  ~TcpDeliveryWatch();
  TcpDeliveryWatch(const TcpDeliveryWatch&) = delete;
  TcpDeliveryWatch& operator=(const TcpDeliveryWatch&) = delete;

  std::optional<TcpDelivery> Sample(std::int64_t pid, std::uint16_t remotePort);
  // Whether the latest Sample asked for the one connection alone.
  bool LastWasExact() const;
  // Whether a connection of `pid` to `remotePort` was found and not yet
  // found gone: the next Sample asks for it alone.
  bool Knows(std::int64_t pid, std::uint16_t remotePort) const;
  // Whether it stopped asking (Windows statistics unavailable).
  bool Unavailable() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
