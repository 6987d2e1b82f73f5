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

struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 req;
};

// Walks one family's established TCP sockets to `remotePort`; for those
// whose inode is in `inodes`, keeps the one with the most bytes acknowledged
// in `best`. False when the kernel could not be asked or gave no counters.
bool dumpFamily(int fd, std::uint8_t family, std::uint16_t remotePort,
                const std::unordered_set<std::uint32_t>& inodes, std::optional<TcpDelivery>& best) {
  DumpRequest msg{};
  msg.header.nlmsg_len = sizeof(msg);
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.header.nlmsg_seq = family;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << tcpEstablished;
  msg.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return false;

  // The kernel fills at most 32 KiB per message batch for a reader this size.
  std::vector<char> buf(32 * 1024);
  const std::uint16_t wantPort = htons(remotePort);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != family) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (diag->id.idiag_dport != wantPort || !inodes.contains(diag->idiag_inode)) continue;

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
      if (infoLen < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) continue;

      TcpDelivery d;
      d.BytesAcked = info.tcpi_bytes_acked;
      // idiag_wqueue is everything written and not yet acknowledged, sent or
      // not; the part not yet sent is tcp_info's.
      std::uint64_t notSent = 0;
      if (infoLen >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof(info.tcpi_notsent_bytes))
        notSent = info.tcpi_notsent_bytes;
      std::uint64_t queued = diag->idiag_wqueue;
      d.BytesNotSent = std::min(notSent, queued);
      d.BytesUnacked = queued - d.BytesNotSent;
      if (!best || d.BytesAcked > best->BytesAcked) best = d;
    }
  }
}

}  // namespace

std::optional<TcpDelivery> TcpDeliveryOf(std::int64_t pid, std::uint16_t remotePort) {
  if (pid <= 0) return std::nullopt;
  auto inodes = socketInodes(treeOf(pid));
  if (inodes.empty()) return std::nullopt;

  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  timeval timeout{0, replyTimeoutMs * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  std::optional<TcpDelivery> best;
  bool any = false;
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    any = dumpFamily(fd.get(), family, remotePort, inodes, best) || any;
  }
  if (!any) return std::nullopt;
  return best;
}

}  // namespace platform
