#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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

#include "platform/owner_only_file.h"
#include "platform/process.h"
#include "platform/unique_fd_posix.h"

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

  // The read end of a pipe whose write end only this process holds (every
  // child closes it): it reports end-of-file, to each supervisor, exactly
  // when the program is gone, however it ended. -1 if it could not be made.
  int lifeline() const { return lifelineRead_; }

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
  Launcher() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      lifelineRead_ = p[0];
      lifelineWrite_ = p[1];
    }
    std::thread([this] { loop(); }).detach();
  }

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
  int lifelineRead_ = -1;
  int lifelineWrite_ = -1;  // held, never written, closed only by our end
};

using Fd = UniqueFd;

bool isExecutableFile(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Everything from fork to exec, in the supervisor as in the program, uses
// only async-signal-safe calls: the program may have other threads.
void closeFrom(int first, int last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
#endif
  for (int fd = first; fd <= last; ++fd) ::close(fd);
}

// Closes every descriptor from 3 up to maxFd except those in keep (sorted).
void closeAllBut(const int* keep, int count, int maxFd) {
  int next = 3;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < next) continue;
    closeFrom(next, keep[i] - 1);
    next = keep[i] + 1;
  }
  closeFrom(next, maxFd);
}

// Out of the way of 0..2, so moving the streams into place clobbers none.
int above2(int fd) { return fd >= 0 && fd < 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

void moveTo(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep FD_CLOEXEC
  } else {
    ::dup2(fd, target);
  }
}

void resetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
}

struct ChildSetup {
  const char* path;
  char** argv;
  int in, out, err;
  int errorPipe;
  int lifeline;
  pid_t parent;
  int maxFd;
};

[[noreturn]] void reportAndExit(int errorPipe, int e) {
  while (::write(errorPipe, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void runProgram(const ChildSetup& s, pid_t supervisor) {
  // Its own group, which takes along whatever it starts.
  ::setpgid(0, 0);
  // The supervisor's end (SIGKILL'd from outside, say) ends the program too.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(127);
  ::close(s.lifeline);
  // The program may block or ignore signals; the child starts clean.
  resetSignals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.path, s.argv, environ);
  reportAndExit(s.errorPipe, errno);
}

// The forked child: starts the program as the leader of a process group of
// its own and ends that whole group when the program ends (whatever it left
// behind), when we are told to (killTree's SIGTERM), or when the program
// that started us is gone (the lifeline reads end-of-file). It ends only
// after the program has been reaped, with the program's exit status, so
// Process::wait reports an end that has fully happened.
[[noreturn]] void runSupervisor(ChildSetup s) {
  ::setpgid(0, 0);  // out of our terminal's group, like the program
  // The launcher thread blocks every signal and the mask stays so: the
  // signals we act on are read from a descriptor, never run as handlers, so
  // none is lost between a check and the wait.
  resetSignals();
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) reportAndExit(s.errorPipe, errno);
  // The parent may have died before we got here.
  if (::getppid() != s.parent) ::_exit(127);

  s.in = above2(s.in);
  s.out = above2(s.out);
  s.err = above2(s.err);
  s.errorPipe = above2(s.errorPipe);
  s.lifeline = above2(s.lifeline);
  signals = above2(signals);
  moveTo(s.in, 0);
  moveTo(s.out, 1);
  moveTo(s.err, 2);
  // Nothing of ours leaks, not even to the supervisor: the three streams, the
  // pipe that reports a failed exec (closed on exec), the lifeline and the
  // signal descriptor (closed on exec).
  int keep[3] = {s.errorPipe, s.lifeline, signals};
  std::sort(keep, keep + 3);
  int* first = std::find_if(keep, keep + 3, [](int fd) { return fd >= 0; });
  closeAllBut(first, static_cast<int>(keep + 3 - first), s.maxFd);

  pid_t self = ::getpid();
  pid_t program = ::fork();
  if (program < 0) reportAndExit(s.errorPipe, errno);
  if (program == 0) runProgram(s, self);
  ::setpgid(program, program);  // also here: a kill may come before the child's own call
  ::close(s.errorPipe);

  pollfd watch[2] = {{signals, POLLIN, 0}, {s.lifeline, POLLIN, 0}};
  nfds_t watching = s.lifeline >= 0 ? 2 : 1;
  for (;;) {
    // Not reaped yet: the group id stays the program's while we signal it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == program)
      break;
    if (::poll(watch, watching, -1) <= 0) continue;
    if (watch[0].revents) {
      signalfd_siginfo got{};
      if (::read(signals, &got, sizeof got) == static_cast<ssize_t>(sizeof got) && got.ssi_signo != SIGCHLD)
        ::kill(-program, SIGKILL);  // told to end (killTree's SIGTERM)
    }
    if (watching == 2 && watch[1].revents) {
      // The write end is closed: the program that started us is gone.
      watching = 1;
      ::kill(-program, SIGKILL);
    }
  }
  ::kill(-program, SIGKILL);
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;  // the supervisor
  Fd output;       // read end of the capture or error pipe
  Fd input;        // write end of the input pipe
  std::mutex mu;   // orders killTree against reap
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
    result.error =
        Error("「" + options.program.string() + "」が見つかりません");
    return result;
  }

  Fd devNullIn(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd devNullOut(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNullIn.get() < 0 || devNullOut.get() < 0) {
    result.error = systemError(errno);
    return result;
  }

  Fd inRead, inWrite;
  if (options.inputPipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      result.error = systemError(errno);
      return result;
    }
    inRead = Fd(p[0]);
    inWrite = Fd(p[1]);
    // A few frames of room: the writer keeps its pace while FFmpeg catches up.
    ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  }

  Fd outRead, outWrite;
  std::unique_ptr<OwnerOnlyFile> errFile;
  if (options.output != ProcessOptions::Output::Discard) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      result.error = systemError(errno);
      return result;
    }
    outRead = Fd(p[0]);
    outWrite = Fd(p[1]);
    // Room for bursts, so the child never waits on a reader that is busy.
    if (options.output == ProcessOptions::Output::ErrorPipe) ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  } else if (options.stderrFile) {
    errFile = OwnerOnlyFile::open(*options.stderrFile);
  }

  int errFd = errFile ? static_cast<int>(errFile->nativeHandle()) : devNullOut.get();
  int stdoutFd = options.output == ProcessOptions::Output::Capture ? outWrite.get() : devNullOut.get();
  int stderrFd = outWrite.get() >= 0 ? outWrite.get() : errFd;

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
  Launcher& launcher = Launcher::get();
  ChildSetup setup{path.c_str(),
                   argv.data(),
                   inRead.get() >= 0 ? inRead.get() : devNullIn.get(),
                   stdoutFd,
                   stderrFd,
                   errorWrite.get(),
                   launcher.lifeline(),
                   ::getpid(),
                   static_cast<int>(openMax > 0 && openMax < INT_MAX ? openMax : 65536)};

  pid_t pid = launcher.run([&setup]() -> pid_t {
    pid_t child = ::fork();
    if (child == 0) runSupervisor(setup);
    return child < 0 ? -errno : child;
  });
  if (pid < 0) {
    result.error = systemError(-pid);
    return result;
  }
  errorWrite.reset();
  outWrite.reset();  // else our own copy would keep the output from ever ending
  inRead.reset();    // else a child that ended would never make our writes fail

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
  impl->input = std::move(inWrite);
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
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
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
  // The supervisor kills the program's group and ends once the program is
  // reaped. It alone may signal that group: only it knows when the group id
  // is free to be reused.
  ::kill(impl_->pid, SIGTERM);
}

bool Process::writeInput(const void* data, std::size_t size) {
  const int fd = impl_->input.get();
  if (fd < 0) return false;
  // A write to a pipe nobody reads raises SIGPIPE on the writing thread:
  // kept blocked here, and taken back once it came, so it never ends the
  // program.
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const auto* p = static_cast<const char*>(data);
  bool ok = true;
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (!ok && errno == EPIPE) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void Process::closeInput() { impl_->input.reset(); }

Process::Read Process::readSome(std::string& out, std::size_t max, std::chrono::milliseconds timeout) {
  int fd = impl_->output.get();
  if (fd < 0) return Read::End;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return Read::Timeout;
    std::size_t had = out.size();
    out.resize(had + max);
    ssize_t n = rc < 0 ? -1 : ::read(fd, out.data() + had, max);
    out.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) return Read::Data;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    impl_->output.reset();
    return Read::End;
  }
}

}  // namespace platform
