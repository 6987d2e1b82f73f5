#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/tcp_delivery.h"
#include "platform/unique_fd_posix.h"

namespace platform {

namespace {

// TCP_ESTABLISHED in the kernel's numbering, which the netlink filter uses.
constexpr unsigned tcpEstablished = 1;
// A dump of a busy machine's sockets comes in a few messages; a kernel that
// does not answer at all must not hold the caller.
constexpr long replyTimeoutMs = 500;

std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool readSmallFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  std::array<char, 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

template <typename Fn>
void forEachNumericEntry(const std::string& dir, Fn fn) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (auto n = number(e->d_name)) fn(*n, e->d_name);
  }
  ::closedir(d);
}

// Whether this kernel lists each thread's children in /proc (it needs
// CONFIG_PROC_CHILDREN); looked at once.
bool childrenListed() {
  static const bool listed = [] {
    std::string self = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
    return ::access(self.c_str(), R_OK) == 0;
  }();
  return listed;
}

// `root` and every process below it, as the process table stands now: from
// the children lists of each thread where the kernel keeps them, else from
// the parent ids of the whole table.
std::vector<std::int64_t> treeOf(std::int64_t root) {
  std::vector<std::int64_t> tree{root};
  std::string text;
  if (childrenListed()) {
    for (std::size_t i = 0; i < tree.size(); ++i) {
      std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task";
      forEachNumericEntry(tasks, [&](std::int64_t, const char* tid) {
        if (!readSmallFile(tasks + "/" + tid + "/children", text)) return;
        std::string_view rest(text);
        while (!rest.empty()) {
          auto space = rest.find(' ');
          if (auto child = number(rest.substr(0, space))) tree.push_back(*child);
          rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        }
      });
    }
    return tree;
  }
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
  forEachNumericEntry("/proc", [&](std::int64_t pid, const char*) {
    if (!readSmallFile("/proc/" + std::to_string(pid) + "/stat", text)) return;
    // The name in parentheses may hold anything, ')' included.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) return;
    std::string_view rest = std::string_view(text).substr(close + 4);  // past ") S "
    auto ppid = number(rest.substr(0, rest.find(' ')));
    if (ppid) children[*ppid].push_back(pid);
  });
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto it = children.find(tree[i]);
    if (it == children.end()) continue;
    for (auto c : it->second) tree.push_back(c);
  }
  return tree;
}

std::unordered_set<std::uint32_t> socketInodes(const std::vector<std::int64_t>& pids) {
  std::unordered_set<std::uint32_t> inodes;
  constexpr std::string_view prefix = "socket:[";
  std::array<char, 64> target;
  for (auto pid : pids) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    forEachNumericEntry(dir, [&](std::int64_t, const char* name) {
      std::string link = dir + "/" + name;
      ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return;
      std::string_view t(target.data(), static_cast<std::size_t>(n));
      if (t.substr(0, prefix.size()) != prefix || t.back() != ']') return;
      auto inode = number(t.substr(prefix.size(), t.size() - prefix.size() - 1));
      if (inode && *inode >= 0 && *inode <= 0xFFFFFFFF) inodes.insert(static_cast<std::uint32_t>(*inode));
    });
  }
  return inodes;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 req;
};

// The socket a sample came from, to ask for it alone next time.
struct Found {
  TcpDelivery delivery;
  std::uint8_t family = 0;
  inet_diag_sockid id{};
  std::uint32_t inode = 0;
};

// The counters of one sock_diag answer; nullopt when it carries none.
std::optional<TcpDelivery> countersOf(const nlmsghdr* h, const inet_diag_msg* diag) {
  // Older kernels send a shorter tcp_info; the fields they lack stay 0.
  tcp_info info{};
  std::size_t infoLen = 0;
  int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(diag + 1)); RTA_OK(a, attrLen);
       a = RTA_NEXT(a, attrLen)) {
    if (a->rta_type != INET_DIAG_INFO) continue;
    infoLen = std::min<std::size_t>(RTA_PAYLOAD(a), sizeof(info));
    std::memcpy(&info, RTA_DATA(a), infoLen);
  }
  if (infoLen < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return std::nullopt;

  TcpDelivery d;
  d.BytesAcked = info.tcpi_bytes_acked;
  // idiag_wqueue is everything written and not yet acknowledged, sent or
  // not; the part not yet sent is tcp_info's.
  std::uint64_t notSent = 0;
  d.SeesNotSent = infoLen >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof(info.tcpi_notsent_bytes);
  if (d.SeesNotSent) notSent = info.tcpi_notsent_bytes;
  std::uint64_t queued = diag->idiag_wqueue;
  d.BytesNotSent = std::min(notSent, queued);
  d.BytesUnacked = queued - d.BytesNotSent;
  return d;
}

bool ask(int fd, const DiagRequest& msg) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) >= 0;
}

// Walks one family's established TCP sockets to `remotePort`; for those
// whose inode is in `inodes`, keeps the one with the most bytes acknowledged
// in `best`. False when the kernel could not be asked. The kernel leaves out
// the sockets to other ports itself, so thousands of other connections cost
// little.
bool dumpFamily(int fd, std::uint8_t family, std::uint16_t remotePort,
                const std::unordered_set<std::uint32_t>& inodes, std::optional<Found>& best) {
  // The request, then a filter the kernel runs on each socket:
  // "destination port >= remotePort and <= remotePort". Each port test is
  // two ops (the test, then one holding the port); a test jumps `yes` bytes
  // on, else `no`, and only a jump to exactly the end accepts.
  constexpr unsigned char step = sizeof(inet_diag_bc_op);
  constexpr std::size_t opCount = 4;
  std::vector<char> buf(NLMSG_ALIGN(sizeof(DiagRequest)) + RTA_SPACE(opCount * step));
  auto* msg = reinterpret_cast<DiagRequest*>(buf.data());
  msg->header.nlmsg_len = static_cast<std::uint32_t>(buf.size());
  msg->header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg->header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg->header.nlmsg_seq = family;
  msg->req.sdiag_family = family;
  msg->req.sdiag_protocol = IPPROTO_TCP;
  msg->req.idiag_states = 1u << tcpEstablished;
  msg->req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  auto* attr = reinterpret_cast<rtattr*>(buf.data() + NLMSG_ALIGN(sizeof(DiagRequest)));
  attr->rta_type = INET_DIAG_REQ_BYTECODE;
  attr->rta_len = RTA_LENGTH(opCount * step);
  auto* ops = static_cast<inet_diag_bc_op*>(RTA_DATA(attr));
  ops[0] = inet_diag_bc_op{INET_DIAG_BC_D_GE, 2 * step, static_cast<unsigned short>(4 * step + 4)};
  ops[1] = inet_diag_bc_op{0, 0, remotePort};
  ops[2] = inet_diag_bc_op{INET_DIAG_BC_D_LE, 2 * step, static_cast<unsigned short>(2 * step + 4)};
  ops[3] = inet_diag_bc_op{0, 0, remotePort};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return false;

  // The kernel fills at most 32 KiB per message batch for a reader this size.
  std::vector<char> in(32 * 1024);
  const std::uint16_t wantPort = htons(remotePort);
  for (;;) {
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(in.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != family) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (diag->id.idiag_dport != wantPort || !inodes.contains(diag->idiag_inode)) continue;
      auto d = countersOf(h, diag);
      if (!d) continue;
      if (!best || d->BytesAcked > best->delivery.BytesAcked)
        best = Found{*d, family, diag->id, diag->idiag_inode};
    }
  }
}

// The one socket `f` names, asked for alone; nullopt when it is gone (or no
// longer established, or another socket took its addresses).
std::optional<TcpDelivery> askOne(int fd, const Found& f) {
  DiagRequest msg{};
  msg.header.nlmsg_len = sizeof(msg);
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = 0x5EED;
  msg.req.sdiag_family = f.family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << tcpEstablished;
  msg.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  msg.req.id = f.id;
  if (!ask(fd, msg)) return std::nullopt;
  std::vector<char> in(8 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(in.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != msg.header.nlmsg_seq) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: not there
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (diag->idiag_inode != f.inode || diag->idiag_state != tcpEstablished) return std::nullopt;
      return countersOf(h, diag);
    }
  }
}

UniqueFd diagSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return fd;
  timeval timeout{0, replyTimeoutMs * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

std::optional<Found> search(int fd, std::int64_t pid, std::uint16_t remotePort) {
  if (pid <= 0) return std::nullopt;
  auto inodes = socketInodes(treeOf(pid));
  if (inodes.empty()) return std::nullopt;
  std::optional<Found> best;
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    dumpFamily(fd, family, remotePort, inodes, best);
  }
  return best;
}

}  // namespace

std::optional<TcpDelivery> TcpDeliveryOf(std::int64_t pid, std::uint16_t remotePort) {
  UniqueFd fd = diagSocket();
  if (!fd) return std::nullopt;
  auto found = search(fd.get(), pid, remotePort);
  if (!found) return std::nullopt;
  return found->delivery;
}

struct TcpDeliveryWatch::Impl {
  UniqueFd fd;
  std::int64_t pid = 0;
  std::uint16_t port = 0;
  std::optional<Found> found;
  bool exact = false;
};

TcpDeliveryWatch::TcpDeliveryWatch() : impl_(std::make_unique<Impl>()) {}
TcpDeliveryWatch::~TcpDeliveryWatch() = default;

std::optional<TcpDelivery> TcpDeliveryWatch::Sample(std::int64_t pid, std::uint16_t remotePort) {
  Impl& m = *impl_;
  m.exact = false;
  if (!m.fd) m.fd = diagSocket();
  if (!m.fd) return std::nullopt;
  if (m.found && m.pid == pid && m.port == remotePort) {
    m.exact = true;
    auto d = askOne(m.fd.get(), *m.found);
    // Gone: the next sample searches.
    if (!d) m.found.reset();
    return d;
  }
  m.pid = pid;
  m.port = remotePort;
  m.found = search(m.fd.get(), pid, remotePort);
  if (!m.found) return std::nullopt;
  return m.found->delivery;
}

bool TcpDeliveryWatch::LastWasExact() const { return impl_->exact; }

bool TcpDeliveryWatch::Knows(std::int64_t pid, std::uint16_t remotePort) const {
  return impl_->found && impl_->pid == pid && impl_->port == remotePort;
}

bool TcpDeliveryWatch::Unavailable() const { return false; }

}  // namespace platform
