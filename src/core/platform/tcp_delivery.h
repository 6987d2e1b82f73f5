#pragma once
// How far a process's TCP stream to a peer has really got: what the peer has
// acknowledged, and what still waits in the kernel. A program that writes
// into a dead connection keeps "succeeding" until the socket buffers fill,
// which at a low bit rate takes minutes; these counters tell at once.

#include <cstdint>
#include <optional>

namespace platform {

struct TcpDelivery {
  std::uint64_t BytesAcked = 0;    // acknowledged by the peer since the connection began
  std::uint64_t BytesUnacked = 0;  // sent and not yet acknowledged
  std::uint64_t BytesNotSent = 0;  // written by the process, not yet sent
};

// The established connection to remote TCP port `remotePort` (any address)
// held by process `pid` or one of its descendants; with several, the one
// with the most bytes acknowledged. nullopt when there is none, or when this
// platform or user may not read the counters. Unprivileged; any thread;
// never blocks for long.
std::optional<TcpDelivery> TcpDeliveryOf(std::int64_t pid, std::uint16_t remotePort);

}  // namespace platform
