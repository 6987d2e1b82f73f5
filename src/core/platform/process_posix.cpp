#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, not the
// process. Forking from one thread that is never joined and never returns
// keeps every child tied to the life of the program itself.
class Launcher {
 public:
  static Launcher& get() {
    static Launcher* launcher = new Launcher();  // never destroyed on purpose
    return *launcher;
  }

  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    // Signals are for the program's own watcher thread, not for this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool isExecutableFile(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Only what is async-signal-safe runs between fork and exec.
void closeFrom(int first, int last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0)
    return;
#endif
  for (int fd = first; fd <= last; ++fd) ::close(fd);
}

void moveTo(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep FD_CLOEXEC
  } else {
    ::dup2(fd, target);
  }
}

struct ChildSetup {
  const char* path;
  char** argv;
  int in, out, err;
  int errorPipe;
  pid_t parent;
  int maxFd;
};

[[noreturn]] void runChild(const ChildSetup& s) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect.
  if (::getppid() != s.parent) ::_exit(127);

  moveTo(s.in, 0);
  moveTo(s.out, 1);
  moveTo(s.err, 2);

  // The program may block or ignore signals; the child starts clean.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Nothing of ours leaks: close all but the three streams and the pipe
  // that reports a failed exec (which closes itself on success).
  closeFrom(3, s.errorPipe - 1);
  closeFrom(s.errorPipe + 1, s.maxFd);

  ::execve(s.path, s.argv, environ);
  int e = errno;
  while (::write(s.errorPipe, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  Fd output;  // read end of the capture pipe
  std::mutex mu;  // orders killTree against reap
  bool reaped = false;
};

std::optional<std::filesystem::path> findProgram(const std::filesystem::path& program) {
  const std::string& name = program.native();
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return std::nullopt;
  }
  const char* pathEnv = std::getenv("PATH");
  if (pathEnv == nullptr) return std::nullopt;
  std::string_view rest(pathEnv);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty or relative entries would mean the working directory: skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Process::Started Process::start(const ProcessOptions& options) {
  Started result;
  std::filesystem::path path;
  if (options.program.native().find('/') != std::string::npos) {
    path = options.program;  // let exec say precisely why it fails
  } else if (auto found = findProgram(options.program)) {
    path = *found;
  } else {
    result.error = Error("\"" + options.program.string() + "\": executable file not found in the search path");
    return result;
  }

  Fd devNullIn(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd devNullOut(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNullIn.get() < 0 || devNullOut.get() < 0) {
    result.error = systemError(errno);
    return result;
  }

  Fd outRead, outWrite, errFile;
  if (options.output == ProcessOptions::Output::Capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      result.error = systemError(errno);
      return result;
    }
    outRead = Fd(p[0]);
    outWrite = Fd(p[1]);
  } else if (options.stderrFile) {
    errFile = Fd(::open(options.stderrFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // An older, wider file would still expose what the child writes.
    if (errFile.get() >= 0) ::fchmod(errFile.get(), 0600);
  }

  int stdoutFd = outWrite.get() >= 0 ? outWrite.get() : devNullOut.get();
  int stderrFd = outWrite.get() >= 0 ? outWrite.get() : errFile.get() >= 0 ? errFile.get() : devNullOut.get();

  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    result.error = systemError(errno);
    return result;
  }
  Fd errorRead(ep[0]), errorWrite(ep[1]);

  std::vector<std::string> argvStore;
  argvStore.reserve(options.args.size() + 1);
  argvStore.push_back(options.program.string());
  argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  long openMax = ::sysconf(_SC_OPEN_MAX);
  ChildSetup setup{path.c_str(),     argv.data(),      devNullIn.get(), stdoutFd, stderrFd,
                   errorWrite.get(), ::getpid(),
                   static_cast<int>(openMax > 0 && openMax < INT_MAX ? openMax : 65536)};

  pid_t pid = Launcher::get().run([&setup]() -> pid_t {
    pid_t child = ::fork();
    if (child == 0) runChild(setup);
    return child < 0 ? -errno : child;
  });
  if (pid < 0) {
    result.error = systemError(-pid);
    return result;
  }
  errorWrite.reset();

  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(errorRead.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error = Error("start \"" + path.string() + "\": " + systemError(childErrno).message());
    return result;
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->output = std::move(outRead);
  result.process.reset(new Process(std::move(impl)));
  return result;
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  killTree();
  wait();
  reap();
}

std::int64_t Process::pid() const { return impl_->pid; }

void Process::wait() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return;
  }
  siginfo_t info{};
  // ECHILD: already collected (SIGCHLD ignored), which also means ended.
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

bool Process::waitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->reaped) return true;
    }
    siginfo_t info{};
    info.si_pid = 0;
    int rc = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0 && errno != EINTR) return true;  // ECHILD: collected already
    if (rc == 0 && info.si_pid != 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
}

void Process::reap() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return;
  int status;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->reaped = true;
}

void Process::killTree() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return;
  // The child leads its own group; the group takes what it started along.
  ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);
}

bool Process::readOutput(std::string& out, std::chrono::steady_clock::time_point deadline) {
  int fd = impl_->output.get();
  if (fd < 0) return true;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      impl_->output.reset();
      return true;
    }
    if (rc == 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      impl_->output.reset();
      return true;
    }
    if (n == 0) {
      impl_->output.reset();
      return true;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace platform
