// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tcpestats.h>
#include <tlhelp32.h>
// clang-format on

#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/tcp_delivery.h"
#include "platform/unique_handle_win32.h"

namespace platform {

namespace {

// Looked up at run time: systems without them (Wine, for one) must still
// start the program; there the counters are simply unavailable.
struct EStats {
  using Get4 = ULONG(WINAPI*)(PMIB_TCPROW, TCP_ESTATS_TYPE, PUCHAR, ULONG, ULONG, PUCHAR, ULONG, ULONG,
                              PUCHAR, ULONG, ULONG);
  using Set4 = ULONG(WINAPI*)(PMIB_TCPROW, TCP_ESTATS_TYPE, PUCHAR, ULONG, ULONG, ULONG);
  using Get6 = ULONG(WINAPI*)(PMIB_TCP6ROW, TCP_ESTATS_TYPE, PUCHAR, ULONG, ULONG, PUCHAR, ULONG, ULONG,
                              PUCHAR, ULONG, ULONG);
  using Set6 = ULONG(WINAPI*)(PMIB_TCP6ROW, TCP_ESTATS_TYPE, PUCHAR, ULONG, ULONG, ULONG);
  Get4 get4 = nullptr;
  Set4 set4 = nullptr;
  Get6 get6 = nullptr;
  Set6 set6 = nullptr;

  static const EStats& functions() {
    static const EStats f = [] {
      EStats e;
      // iphlpapi is linked, so the module is already loaded.
      if (HMODULE m = ::GetModuleHandleW(L"iphlpapi.dll")) {
        e.get4 =
            reinterpret_cast<Get4>(reinterpret_cast<void*>(::GetProcAddress(m, "GetPerTcpConnectionEStats")));
        e.set4 =
            reinterpret_cast<Set4>(reinterpret_cast<void*>(::GetProcAddress(m, "SetPerTcpConnectionEStats")));
        e.get6 = reinterpret_cast<Get6>(
            reinterpret_cast<void*>(::GetProcAddress(m, "GetPerTcp6ConnectionEStats")));
        e.set6 = reinterpret_cast<Set6>(
            reinterpret_cast<void*>(::GetProcAddress(m, "SetPerTcp6ConnectionEStats")));
      }
      return e;
    }();
    return f;
  }
};

std::optional<ULONGLONG> creationTime(DWORD pid) {
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// `root` and every process below it. A parent id may name a process that has
// ended and whose id was taken again; a child older than the parent it names
// belonged to that earlier process and is not counted.
std::unordered_set<DWORD> treeOf(DWORD root) {
  std::unordered_set<DWORD> tree{root};
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return tree;
  std::unordered_map<DWORD, std::vector<DWORD>> children;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID != e.th32ParentProcessID) children[e.th32ParentProcessID].push_back(e.th32ProcessID);
  }
  std::vector<DWORD> todo{root};
  while (!todo.empty()) {
    DWORD p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    auto parentBorn = creationTime(p);
    for (DWORD c : it->second) {
      auto born = creationTime(c);
      if (parentBorn && born && *born < *parentBorn) continue;
      if (tree.insert(c).second) todo.push_back(c);
    }
  }
  return tree;
}

std::vector<char> tableOf(ULONG family) {
  std::vector<char> buf;
  DWORD size = 0;
  // The table may grow between the size query and the read.
  for (int tries = 0; tries < 4; ++tries) {
    DWORD r = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                    TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.assign(size + 4096, 0);
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

std::optional<TcpDelivery> fromData(const TCP_ESTATS_DATA_RW_v0& rw, const TCP_ESTATS_DATA_ROD_v0& rod) {
  // Without collection switched on the figures are zeros, not a stall.
  if (!rw.EnableCollection) return std::nullopt;
  TcpDelivery d;
  d.BytesAcked = rod.ThruBytesAcked;
  // Sequence numbers wrap; their difference does not.
  d.BytesUnacked = static_cast<ULONG>(rod.SndMax - rod.SndUna);
  // Windows does not say what waits unsent in the socket's buffer.
  d.BytesNotSent = 0;
  d.SeesNotSent = false;
  return d;
}

MIB_TCPROW rowOf(const MIB_TCPROW_OWNER_PID& owned) {
  MIB_TCPROW row{};
  row.dwState = owned.dwState;
  row.dwLocalAddr = owned.dwLocalAddr;
  row.dwLocalPort = owned.dwLocalPort;
  row.dwRemoteAddr = owned.dwRemoteAddr;
  row.dwRemotePort = owned.dwRemotePort;
  return row;
}

std::optional<TcpDelivery> estatsV4(MIB_TCPROW row) {
  // Switching collection on needs an administrator; without one it may
  // already be on, or the figures stay unavailable.
  const EStats& f = EStats::functions();
  if (!f.get4) return std::nullopt;
  TCP_ESTATS_DATA_RW_v0 on{TRUE};
  if (f.set4) f.set4(&row, TcpConnectionEstatsData, reinterpret_cast<PUCHAR>(&on), 0, sizeof(on), 0);
  TCP_ESTATS_DATA_RW_v0 rw{};
  TCP_ESTATS_DATA_ROD_v0 rod{};
  if (f.get4(&row, TcpConnectionEstatsData, reinterpret_cast<PUCHAR>(&rw), 0, sizeof(rw), nullptr, 0, 0,
             reinterpret_cast<PUCHAR>(&rod), 0, sizeof(rod)) != NO_ERROR)
    return std::nullopt;
  return fromData(rw, rod);
}

MIB_TCP6ROW rowOf(const MIB_TCP6ROW_OWNER_PID& owned) {
  MIB_TCP6ROW row{};
  row.State = static_cast<MIB_TCP_STATE>(owned.dwState);
  std::memcpy(&row.LocalAddr, owned.ucLocalAddr, sizeof(row.LocalAddr));
  row.dwLocalScopeId = owned.dwLocalScopeId;
  row.dwLocalPort = owned.dwLocalPort;
  std::memcpy(&row.RemoteAddr, owned.ucRemoteAddr, sizeof(row.RemoteAddr));
  row.dwRemoteScopeId = owned.dwRemoteScopeId;
  row.dwRemotePort = owned.dwRemotePort;
  return row;
}

std::optional<TcpDelivery> estatsV6(MIB_TCP6ROW row) {
  const EStats& f = EStats::functions();
  if (!f.get6) return std::nullopt;
  TCP_ESTATS_DATA_RW_v0 on{TRUE};
  if (f.set6) f.set6(&row, TcpConnectionEstatsData, reinterpret_cast<PUCHAR>(&on), 0, sizeof(on), 0);
  TCP_ESTATS_DATA_RW_v0 rw{};
  TCP_ESTATS_DATA_ROD_v0 rod{};
  if (f.get6(&row, TcpConnectionEstatsData, reinterpret_cast<PUCHAR>(&rw), 0, sizeof(rw), nullptr, 0, 0,
             reinterpret_cast<PUCHAR>(&rod), 0, sizeof(rod)) != NO_ERROR)
    return std::nullopt;
  return fromData(rw, rod);
}

// The tables hold ports in network byte order in the low 16 bits.
std::uint16_t portOf(DWORD tablePort) {
  return static_cast<std::uint16_t>(((tablePort & 0xFF) << 8) | ((tablePort >> 8) & 0xFF));
}

template <typename Row>
bool matches(const Row& row, const std::unordered_set<DWORD>& pids, std::uint16_t remotePort) {
  return row.dwState == MIB_TCP_STATE_ESTAB && pids.contains(row.dwOwningPid) &&
         portOf(row.dwRemotePort) == remotePort;
}

// The connection a sample came from, to ask for it alone next time.
struct Found {
  TcpDelivery delivery;
  std::optional<MIB_TCPROW> v4;
  std::optional<MIB_TCP6ROW> v6;
};

struct Search {
  std::optional<Found> best;
  int connections = 0;  // matching connections, with or without figures
};

Search search(std::int64_t pid, std::uint16_t remotePort) {
  Search out;
  if (pid <= 0 || pid > 0xFFFFFFFF) return out;
  auto pids = treeOf(static_cast<DWORD>(pid));
  auto keep = [&](std::optional<TcpDelivery> d, auto setRow) {
    ++out.connections;
    if (!d || (out.best && d->BytesAcked <= out.best->delivery.BytesAcked)) return;
    out.best = Found{*d, std::nullopt, std::nullopt};
    setRow(*out.best);
  };
  auto v4 = tableOf(AF_INET);
  if (!v4.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      if (!matches(t->table[i], pids, remotePort)) continue;
      const MIB_TCPROW row = rowOf(t->table[i]);
      keep(estatsV4(row), [&](Found& f) { f.v4 = row; });
    }
  }
  auto v6 = tableOf(AF_INET6);
  if (!v6.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      if (!matches(t->table[i], pids, remotePort)) continue;
      const MIB_TCP6ROW row = rowOf(t->table[i]);
      keep(estatsV6(row), [&](Found& f) { f.v6 = row; });
    }
  }
  return out;
}

// Found connections whose statistics were unavailable, in a row, before
// the watch stops asking.
constexpr int unavailableLimit = 3;

}  // namespace

std::optional<TcpDelivery> TcpDeliveryOf(std::int64_t pid, std::uint16_t remotePort) {
  auto found = search(pid, remotePort).best;
  if (!found) return std::nullopt;
  return found->delivery;
}

struct TcpDeliveryWatch::Impl {
  std::int64_t pid = 0;
  std::uint16_t port = 0;
  std::optional<Found> found;
  int unavailable = 0;
  bool exact = false;
};

TcpDeliveryWatch::TcpDeliveryWatch() : impl_(std::make_unique<Impl>()) {}
TcpDeliveryWatch::~TcpDeliveryWatch() = default;

std::optional<TcpDelivery> TcpDeliveryWatch::Sample(std::int64_t pid, std::uint16_t remotePort) {
  Impl& m = *impl_;
  m.exact = false;
  // Known unavailable: the program relies on FFmpeg's figures alone.
  if (m.unavailable >= unavailableLimit) return std::nullopt;
  const EStats& f = EStats::functions();
  if (!f.get4 && !f.get6) {
    m.unavailable = unavailableLimit;
    return std::nullopt;
  }
  if (m.found && m.pid == pid && m.port == remotePort) {
    const auto d = m.found->v4 ? estatsV4(*m.found->v4) : estatsV6(*m.found->v6);
    m.exact = true;
    // Gone: the next sample searches.
    if (!d) m.found.reset();
    return d;
  }
  m.pid = pid;
  m.port = remotePort;
  const Search s = search(pid, remotePort);
  m.found = s.best;
  if (s.connections > 0) m.unavailable = s.best ? 0 : m.unavailable + 1;
  if (!m.found) return std::nullopt;
  return m.found->delivery;
}

bool TcpDeliveryWatch::LastWasExact() const { return impl_->exact; }

bool TcpDeliveryWatch::Knows(std::int64_t pid, std::uint16_t remotePort) const {
  return impl_->found && impl_->pid == pid && impl_->port == remotePort;
}

bool TcpDeliveryWatch::Unavailable() const { return impl_->unavailable >= unavailableLimit; }

}  // namespace platform
