#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "instance/app_id.h"
#include "instance/instance.h"
#include "platform/unique_fd_posix.h"

namespace instance {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "activate\n";
constexpr std::string_view kAnswer = "ok\n";
// How long a later start keeps trying: the first copy may sit between taking
// the lock and listening.
constexpr auto kCallerPatience = 3s;
// How long the first copy waits for a connected caller to say something.
constexpr auto kRequestPatience = 1s;
// How long a start waits for the holder of the lock to listen or let go.
constexpr auto kHolderPatience = 1s;

using Fd = platform::UniqueFd;

bool privateFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

struct Rendezvous {
  std::string lockPath;
  std::string socketPath;
};

// $XDG_RUNTIME_DIR may be a link (some systems point it elsewhere), so it is
// followed; the /tmp folder is ours by name only, so a link there is refused.
// A runtime folder so deep that the socket's path would not fit an address
// gives way to the /tmp one, where the socket's name is cut short if even
// that is too long. Every start with the same environment picks the same.
std::optional<Rendezvous> rendezvous(const std::string& appId) {
  const std::string lockName = "/" + appId + ".lock";
  const std::string socketName = "/" + appId + ".sock";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    struct stat st {};
    const std::string folder = xdg;
    if (socketAddress(folder + socketName) && ::stat(xdg, &st) == 0 && privateFolder(st))
      return Rendezvous{folder + lockName, folder + socketName};
  }
  std::string tmp = "/tmp/" + appId + "-" + std::to_string(::geteuid());
  if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0 || !privateFolder(st)) return std::nullopt;
  return Rendezvous{tmp + lockName, socketAddress(tmp + socketName) ? tmp + socketName : tmp + "/s.sock"};
}

bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

enum class Role { First, Second, Unguarded };

struct Decision {
  Role role = Role::Unguarded;
  Fd lock;
};

// Someone accepts connections on the socket: a first copy that is up.
bool listening(const std::string& socketPath) {
  struct stat st {};
  const auto addr = socketAddress(socketPath);
  if (!addr || ::lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  // A full queue (EAGAIN) is a busy listener, not a dead one.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 ||
         errno == EAGAIN;
}

// The kernel drops a flock() when its holder dies, so whoever holds it is
// alive, or nearly dead: the lock of a copy that was just killed can outlast
// the moment its parent sees it end. So a held lock with nobody listening is
// tried again for a while; the holder is either starting (and soon listens)
// or going (and soon lets go). Opening never follows a link, never blocks
// and accepts only our own regular file.
Decision decide(const std::string& lockPath, const std::string& socketPath) {
  const auto deadline = Clock::now() + kHolderPatience;
  for (int replaced = 0; replaced < 3;) {
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat held {};
    if (!lock || ::fstat(lock.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid())
      return {};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return {};
      if (listening(socketPath) || Clock::now() >= deadline) return {Role::Second, Fd()};
      std::this_thread::sleep_for(20ms);
      continue;
    }
    // Someone may have replaced the file between our open and our lock; a
    // lock on a file nobody else can open again guards nothing.
    struct stat now {};
    if (::stat(lockPath.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
      return {Role::First, std::move(lock)};
    ++replaced;
  }
  return {};
}

}  // namespace

struct SingleInstance::Impl {
  Role role = Role::Unguarded;
  std::string socketPath;
  ActivateFn onActivate;
  Fd lock;
  Fd listening;
  Fd stopRead, stopWrite;
  std::thread listener;

  ~Impl() {
    if (listener.joinable()) {
      const char byte = 0;
      // The pipe stays readable from here on, which every poll below sees.
      while (::write(stopWrite.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      listener.join();
    }
    if (listening) {
      listening.reset();
      // Only the lock's holder binds here, and we still hold it.
      ::unlink(socketPath.c_str());
    }
  }

  void listen() {
    if (socketPath.empty()) return;
    const auto addr = socketAddress(socketPath);
    if (!addr) return;
    ::unlink(socketPath.c_str());  // left by a copy that died
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return;
    if (::listen(fd.get(), 16) != 0) {
      ::unlink(socketPath.c_str());
      return;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::unlink(socketPath.c_str());
      return;
    }
    stopRead = Fd(pipeFds[0]);
    stopWrite = Fd(pipeFds[1]);
    listening = std::move(fd);

    // Signals belong to the program's own threads; ours inherits a full mask.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    listener = std::thread([this] { serve(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Sleeps in poll() with no timeout: nothing wakes it but a caller or stop.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listening.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        serveOne();
      } else if (fds[0].revents != 0) {
        return;
      }
    }
  }

  void serveOne() {
    // Non-blocking: a caller that gave up between poll and accept costs nothing.
    Fd client(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client || !peerIsUs(client.get())) return;
    std::string got;
    const auto deadline = Clock::now() + kRequestPatience;
    while (got.size() < kRequest.size()) {
      const int wait = millisUntil(deadline);
      if (wait == 0) return;
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
      if (::poll(fds, 2, wait) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      char buf[16];
      const ssize_t n = ::read(client.get(), buf, std::min(sizeof(buf), kRequest.size() - got.size()));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got != kRequest) return;
    if (onActivate) onActivate();
    ::send(client.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
  }

  enum class Attempt { Done, Retry, Refused };

  Attempt activateOnce(Clock::time_point deadline) const {
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) != 0) return Attempt::Retry;  // not listening yet
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return Attempt::Refused;
    const auto addr = socketAddress(socketPath);
    if (!addr) return Attempt::Refused;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Attempt::Refused;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      // Refused or gone: the first copy is between lock and listen, or a
      // crashed copy's file is about to be replaced. A full queue: busy.
      if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN || errno == EINTR)
        return Attempt::Retry;
      return Attempt::Refused;
    }
    if (!peerIsUs(fd.get())) return Attempt::Refused;
    if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kRequest.size()))
      return Attempt::Retry;
    std::string got;
    while (got.size() < kAnswer.size()) {
      const int wait = millisUntil(deadline);
      if (wait == 0) return Attempt::Retry;
      pollfd pfd{fd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, wait) < 0) {
        if (errno == EINTR) continue;
        return Attempt::Retry;
      }
      if (pfd.revents == 0) continue;
      char buf[8];
      const ssize_t n = ::read(fd.get(), buf, std::min(sizeof(buf), kAnswer.size() - got.size()));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Attempt::Retry;  // the first copy closed: ending or starting over
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got == kAnswer ? Attempt::Done : Attempt::Refused;
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::string& appId, ActivateFn onActivate) {
  if (!ValidAppId(appId)) throw std::invalid_argument("instance: not a plain application id: " + appId);
  auto impl = std::make_unique<Impl>();
  impl->onActivate = std::move(onActivate);
  if (const auto place = rendezvous(appId)) {
    impl->socketPath = place->socketPath;
    Decision d = decide(place->lockPath, impl->socketPath);
    impl->role = d.role;
    impl->lock = std::move(d.lock);
    if (impl->role == Role::First) impl->listen();
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

bool SingleInstance::IsFirst() const { return impl_->role != Role::Second; }
bool SingleInstance::Guarded() const { return impl_->role != Role::Unguarded; }

Handover SingleInstance::ActivateFirst() {
  if (impl_->role != Role::Second) return Handover::Unreached;
  const auto deadline = Clock::now() + kCallerPatience;
  for (;;) {
    switch (impl_->activateOnce(deadline)) {
      case Impl::Attempt::Done: return Handover::Shown;
      case Impl::Attempt::Refused: return Handover::Unreached;
      case Impl::Attempt::Retry: break;
    }
    if (Clock::now() + 50ms >= deadline) return Handover::NotAnswering;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace instance
