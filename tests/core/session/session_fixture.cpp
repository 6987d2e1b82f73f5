#include "core/session/session_fixture.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "ffmpeg/args.h"

namespace sessiontest {

namespace {

std::string describe(const std::optional<session::Rgba>& c) {
  if (!c) return "-";
  std::ostringstream os;
  os << int(c->r) << "," << int(c->g) << "," << int(c->b) << "," << int(c->a);
  return os.str();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const StatusCall& s) {
  return os << s.text << " (" << describe(s.dot) << ")";
}

std::ostream& operator<<(std::ostream& os, const ControlsCall& c) {
  return os << (c.locked ? "locked" : "unlocked") << (c.refreshBusy ? ", refresh busy" : "");
}

// --- RecordingView ----------------------------------------------------------

void RecordingView::ShowStatus(const std::string& text, std::optional<session::Rgba> dot) {
  statuses.push_back({text, dot});
  record("status " + text + " (" + describe(dot) + ")");
}

void RecordingView::ShowControls(bool locked, bool refreshBusy) {
  controls.push_back({locked, refreshBusy});
  record(std::string("controls ") + (locked ? "locked" : "unlocked") +
                   (refreshBusy ? " busy" : ""));
}

void RecordingView::ShowTargetRow(bool visible) {
  targetRow.push_back(visible);
  record(visible ? "target row shown" : "target row hidden");
}

void RecordingView::ShowTargets(const std::vector<std::string>& entries) {
  targets.push_back(entries);
  record("targets " + joined(entries));
}

void RecordingView::ShowURL(const std::string& text) {
  urls.push_back(text);
  record("url " + text);
}

void RecordingView::ShowCopyLabel(const std::string& text) {
  copyLabels.push_back(text);
  record("copy label " + text);
}

void RecordingView::CopyToClipboard(const std::string& text) {
  clipboard.push_back(text);
  record("clipboard " + text);
}

void RecordingView::PutAway() {
  ++putAway;
  record("put away");
}

void RecordingView::Notify(const std::string& text) {
  notifications.push_back(text);
  record("notify " + text);
}

void RecordingView::ShowTooltip(const std::string& text) {
  tooltips.push_back(text);
  record("tooltip " + text);
}

void RecordingView::ShowFFmpegMissing(const std::string& notice) {
  ffmpegNotices.push_back(notice);
  record(notice.empty() ? std::string("ffmpeg notice hidden") : "ffmpeg notice " + notice);
}

void RecordingView::ShowSound(const std::string& sourceLabel, const std::vector<std::string>& micEntries,
                              const std::string& selectedMic, bool micVisible) {
  sounds.push_back({sourceLabel, micEntries, selectedMic, micVisible});
  record("sound " + sourceLabel + " mic " + selectedMic);
}

std::string RecordingView::StatusText() const { return statuses.empty() ? "" : statuses.back().text; }

std::optional<session::Rgba> RecordingView::Dot() const {
  for (auto it = statuses.rbegin(); it != statuses.rend(); ++it)
    if (it->dot) return it->dot;
  return std::nullopt;
}

ControlsCall RecordingView::Controls() const { return controls.empty() ? ControlsCall{} : controls.back(); }

void RecordingView::record(std::string call) {
  calls_.push_back(std::move(call));
  if (onCall) onCall();
}

std::string RecordingView::Transcript() const {
  std::string out = "view calls:\n";
  for (const auto& c : calls_) out += "  " + c + "\n";
  return out;
}

// --- VirtualLoop ------------------------------------------------------------

// Any fixed point will do; the session only ever compares times.
VirtualLoop::VirtualLoop() : base_(std::chrono::steady_clock::time_point() + std::chrono::hours(24)) {}

void VirtualLoop::Post(Job job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(job), std::this_thread::get_id()});
    posters_.push_back(std::this_thread::get_id());
  }
  posted_.notify_all();
}

session::Loop::TimerId VirtualLoop::After(std::chrono::milliseconds delay, Job job) {
  EXPECT_GT(delay.count(), 0) << "a timer of no length";
  std::lock_guard lock(mu_);
  const TimerId id = nextId_++;
  timers_.emplace(id, Timer{base_ + offset_ + delay, std::move(job)});
  return id;
}

void VirtualLoop::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
}

std::chrono::steady_clock::time_point VirtualLoop::Now() {
  std::lock_guard lock(mu_);
  return base_ + offset_;
}

std::optional<session::Loop::Job> VirtualLoop::takeOne() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Job job = std::move(queue_.front().job);
  queue_.pop_front();
  return job;
}

std::size_t VirtualLoop::RunPending() {
  std::size_t ran = 0;
  // Unlocked while a job runs: it may post, set timers or cancel them.
  while (auto job = takeOne()) {
    (*job)();
    ++ran;
  }
  return ran;
}

bool VirtualLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    RunPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    posted_.wait_for(lock, 10ms, [&] { return !queue_.empty(); });
  }
}

void VirtualLoop::Advance(std::chrono::milliseconds d) { AdvanceUntil(d, [] { return false; }); }

bool VirtualLoop::AdvanceUntil(std::chrono::milliseconds d, const std::function<bool()>& until) {
  std::chrono::steady_clock::time_point target;
  {
    std::lock_guard lock(mu_);
    target = base_ + offset_ + d;
  }
  RunPending();
  if (until()) return true;
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
        return a.second.due != b.second.due ? a.second.due < b.second.due : a.first < b.first;
      });
      if (next == timers_.end() || next->second.due > target) {
        offset_ = target - base_;
        break;
      }
      offset_ = next->second.due - base_;
      job = std::move(next->second.job);
      timers_.erase(next);
    }
    job();
    RunPending();
    if (until()) return true;
  }
  RunPending();
  return until();
}

bool VirtualLoop::AwaitQueued(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return posted_.wait_for(lock, timeout, [&] { return queue_.size() >= n; });
}

std::vector<std::thread::id> VirtualLoop::QueuedPosters() {
  std::lock_guard lock(mu_);
  std::vector<std::thread::id> out;
  for (const auto& q : queue_) out.push_back(q.poster);
  return out;
}

void VirtualLoop::RunQueuedInOrder(const std::vector<std::size_t>& first) {
  std::deque<Queued> now;
  {
    std::lock_guard lock(mu_);
    now.swap(queue_);
  }
  std::vector<bool> done(now.size(), false);
  for (std::size_t i : first) {
    ASSERT_LT(i, now.size());
    ASSERT_FALSE(done[i]);
    done[i] = true;
    now[i].job();
  }
  for (std::size_t i = 0; i < now.size(); ++i)
    if (!done[i]) now[i].job();
}

std::vector<std::thread::id> VirtualLoop::AllPosters() {
  std::lock_guard lock(mu_);
  return posters_;
}

std::size_t VirtualLoop::PendingTimers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

// --- Ticker -----------------------------------------------------------------

reconnect::ReconnectManager::WaitFunction Ticker::Wait() {
  return [this](std::chrono::nanoseconds d, const reconnect::StopSignal& stop) { return wait(d, stop); };
}

bool Ticker::wait(std::chrono::nanoseconds d, const reconnect::StopSignal& stop) {
  std::unique_lock lock(mu_);
  if (d < kGate) {
    ++counts_.shortWaits;
    changed_.notify_all();
    return !stop.Interrupted();
  }
  ++counts_.gatesBegun;
  ++blocked_;
  blockedAt_ = d;
  changed_.notify_all();
  for (;;) {
    if (grants_ > 0) {
      --grants_;
      --blocked_;
      ++counts_.gatesPassed;
      changed_.notify_all();
      return true;
    }
    // The stop signal has a condition variable of its own: poll it briefly
    // so both a grant and an interruption end the wait.
    lock.unlock();
    const bool slept = stop.SleepFor(5ms);
    lock.lock();
    if (!slept) {
      --blocked_;
      changed_.notify_all();
      return false;
    }
  }
}

bool Ticker::AwaitBlockedAt(std::chrono::nanoseconds length, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A back-off cut short by a wake resumes with what is left of it.
  return changed_.wait_for(lock, timeout, [&] {
    return blocked_ > 0 && grants_ == 0 && blockedAt_ <= length &&
           blockedAt_ > length - std::chrono::minutes(1);
  });
}

void Ticker::Release() {
  std::lock_guard lock(mu_);
  ++grants_;
}

Ticker::Counts Ticker::Snapshot() {
  std::lock_guard lock(mu_);
  return counts_;
}

// --- FakeTargets ------------------------------------------------------------

struct FakeTargets::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<winlist::MonitorInfo> monitors;
  std::vector<winlist::WindowInfo> windows;
  std::vector<std::string> cameras;
  bool held[3] = {false, false, false};
  int calls[3] = {0, 0, 0};
  int liveTasks = 0;
};

namespace {

int slot(session::TargetKind kind) {
  switch (kind) {
    case session::TargetKind::Monitor: return 0;
    case session::TargetKind::Window: return 1;
    case session::TargetKind::Camera: return 2;
    case session::TargetKind::None: break;
  }
  ADD_FAILURE() << "no enumeration for TargetKind::None";
  return 0;
}

// Rides in every copy of an enumeration. A refresh task calls its own copy
// of the session's source, so the copy that gets called is that task's, and
// it goes when the task's thread has done everything, posting included.
class TaskProbe {
 public:
  explicit TaskProbe(std::shared_ptr<FakeTargets::State> st) : st_(std::move(st)) {}
  TaskProbe(const TaskProbe& other) : st_(other.st_) {}
  TaskProbe& operator=(const TaskProbe&) = delete;
  ~TaskProbe() {
    if (!enlisted_) return;
    {
      std::lock_guard lock(st_->mu);
      --st_->liveTasks;
    }
    st_->cv.notify_all();
  }
  // With st->mu held.
  void Enlist() {
    if (enlisted_) return;
    enlisted_ = true;
    ++st_->liveTasks;
  }

 private:
  std::shared_ptr<FakeTargets::State> st_;
  bool enlisted_ = false;
};

template <typename T>
T answer(const std::shared_ptr<FakeTargets::State>& st, session::TargetKind kind, T FakeTargets::State::*list,
         TaskProbe& probe) {
  const int i = slot(kind);
  std::unique_lock lock(st->mu);
  probe.Enlist();
  ++st->calls[i];
  st->cv.notify_all();
  st->cv.wait(lock, [&] { return !st->held[i]; });
  return (*st).*list;
}

}  // namespace

FakeTargets::FakeTargets() : state_(std::make_shared<State>()) {}

FakeTargets::~FakeTargets() { ReleaseAll(); }

void FakeTargets::ReleaseAll() {
  {
    std::lock_guard lock(state_->mu);
    for (bool& h : state_->held) h = false;
  }
  state_->cv.notify_all();
}

session::TargetSource FakeTargets::Source() {
  session::TargetSource src;
  auto st = state_;
  src.monitors = [st, probe = TaskProbe(st)]() mutable {
    return answer(st, session::TargetKind::Monitor, &State::monitors, probe);
  };
  src.windows = [st, probe = TaskProbe(st)]() mutable {
    return answer(st, session::TargetKind::Window, &State::windows, probe);
  };
  src.cameras = [st, probe = TaskProbe(st)]() mutable {
    return answer(st, session::TargetKind::Camera, &State::cameras, probe);
  };
  return src;
}

void FakeTargets::SetMonitors(std::vector<winlist::MonitorInfo> m) {
  std::lock_guard lock(state_->mu);
  state_->monitors = std::move(m);
}

void FakeTargets::SetWindows(std::vector<winlist::WindowInfo> w) {
  std::lock_guard lock(state_->mu);
  state_->windows = std::move(w);
}

void FakeTargets::SetCameras(std::vector<std::string> c) {
  std::lock_guard lock(state_->mu);
  state_->cameras = std::move(c);
}

void FakeTargets::Hold(session::TargetKind kind) {
  std::lock_guard lock(state_->mu);
  state_->held[slot(kind)] = true;
}

void FakeTargets::Release(session::TargetKind kind) {
  {
    std::lock_guard lock(state_->mu);
    state_->held[slot(kind)] = false;
  }
  state_->cv.notify_all();
}

bool FakeTargets::AwaitCalls(session::TargetKind kind, int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->calls[slot(kind)] >= n; });
}

bool FakeTargets::AwaitLiveTasks(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->liveTasks == n; });
}

// --- helpers ----------------------------------------------------------------

std::vector<winlist::MonitorInfo> TwoMonitors() {
  winlist::MonitorInfo primary;
  primary.ID = 1;
  primary.Name = "DP-1";
  primary.IsPrimary = true;
  primary.Width = 1920;
  primary.Height = 1080;
  winlist::MonitorInfo left;
  left.ID = 2;
  left.Name = "HDMI-1";
  left.X = -1280;
  left.Y = -200;
  left.Width = 1280;
  left.Height = 1024;
  return {primary, left};
}

ffmpeg::StartTiming QuickTiming() { return {100ms, 100ms, 100ms, 100ms, 100ms}; }

ffmpeg::StartTiming ExitTiming() { return {800ms, 100ms, 100ms, 800ms, 800ms}; }

reconnect::RecoveryPolicy GatedRecovery(int maxAttempts) {
  reconnect::RecoveryPolicy p;
  p.FirstDelay = kRecoveryGate;
  p.Growth = 1.0;
  p.MaxDelay = kRecoveryGate;
  p.MaxAttempts = maxAttempts;
  p.Spread = 0;  // a gate is a gate
  return p;
}

// --- SessionTest ------------------------------------------------------------

SessionTest::SessionTest()
    : oldCwd(std::filesystem::current_path()),
      dir(fake::MakeTempDir("wrenfield-session")),
      record(dir / "record.txt"),
      pidFile(dir / "self.pid"),
      recordEnv("FAKE_FFMPEG_RECORD", record.string()),
      modeEnv("FAKE_FFMPEG_MODE", "run"),
      exitIfEnv("FAKE_FFMPEG_EXIT_IF_ARG", std::nullopt),
      outputEnv("FAKE_FFMPEG_OUTPUT", std::nullopt),
      grandchildEnv("FAKE_FFMPEG_GRANDCHILD", std::nullopt),
      selfPidEnv("FAKE_FFMPEG_SELF_PIDFILE", pidFile.string()),
      progressEnv("FAKE_FFMPEG_PROGRESS", kProgress) {
  std::filesystem::current_path(dir);  // where ffmpeg_error.log goes
}

SessionTest::~SessionTest() {
  if (s) {
    s->Shutdown();
    s.reset();
  }
  rm.reset();
  sm.reset();
  // Refresh tasks are detached; none may run on into the next test.
  targets.ReleaseAll();
  EXPECT_TRUE(targets.AwaitLiveTasks(0)) << "a refresh task did not end";
  std::filesystem::current_path(oldCwd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void SessionTest::Make(const Setup& setup) {
  sm = std::make_shared<ffmpeg::StreamManager>(ffmpeg::WindowsArgs, setup.timing);
  rm = std::make_shared<reconnect::ReconnectManager>(ticker.Wait());
  rm->SetInterval(Ticker::kGate);
  if (setup.recovery) rm->SetRecoveryPolicy(*setup.recovery);
  session::Deps deps;
  deps.streamMgr = sm;
  deps.reconnectMgr = rm;
  deps.targets = targets.Source();
  deps.save = [this](const config::Config& c) -> platform::MaybeError {
    saved.push_back(c);
    return saveError;
  };
  deps.waylandSession = setup.wayland;
  deps.probeScreenCast = setup.probeScreenCast;
  deps.screenShare = setup.screenShare;
  deps.delivery = setup.delivery;
  deps.stallTimeout = setup.stallTimeout;
  deps.keepTrying = setup.keepTrying;
  deps.retryWait = setup.retryWait;
  deps.retrySpread = setup.retrySpread;
  deps.uniform = setup.uniform;
  if (setup.ffmpegFound) deps.ffmpegFound = setup.ffmpegFound;
  deps.sound = setup.sound;
  deps.microphones = setup.microphones;
  deps.saveSound = [this](const sound::Choice& c) -> platform::MaybeError {
    soundSaved.push_back(c);
    return std::nullopt;
  };
  config::Config cfg;
  cfg.StreamKey = setup.loadedKey;
  s = std::make_unique<session::Session>(view, loop, std::move(deps), cfg);
  s->Begin();
}

std::vector<std::vector<std::string>> SessionTest::launchesAtLeast(std::size_t n) {
  std::vector<std::vector<std::string>> all;
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while ((all = launches()).size() < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return all;
}

bool SessionTest::AwaitPublishEvidence() {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (;;) {
    const auto latest = sm->CurrentHealth().Latest;
    if (latest && ffmpeg::IsPublishEvidence(*latest)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void SessionTest::SetFake(const std::string& mode) {
  fake::SetEnv("FAKE_FFMPEG_MODE", mode);
  fake::SetEnv("FAKE_FFMPEG_PROGRESS", mode == "run" ? std::optional<std::string>(kProgress) : std::nullopt);
}

bool SessionTest::RunUntilPublished(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (;;) {
    loop.RunPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Stops at the state sought: the next health tick may already be due
    // and would put the figures over a fresh "配信中".
    if (sm && sm->CurrentHealth().Latest && loop.AdvanceUntil(session::PublishPoll, done)) return true;
    if (loop.RunUntil(done, 10ms)) return true;
  }
}

session::StartInput SessionTest::Input(const std::string& key, const std::string& mode,
                                       const std::string& target, bool nvenc) {
  session::StartInput in;
  in.key = key;
  in.mode = mode;
  in.selectedTarget = target;
  in.useNVENC = nvenc;
  return in;
}

::testing::AssertionResult SessionTest::StartStreaming(const session::StartInput& in) {
  s->StartPressed(in);
  if (!RunUntilPublished(
          [&] { return s->Live() && view.StatusText() == ffmpeg::String(ffmpeg::StateStreaming); }))
    return ::testing::AssertionFailure() << "the stream did not come up\n" << view.Transcript();
  if (!ticker.AwaitBlockedAt(Ticker::kGate))
    return ::testing::AssertionFailure() << "the restart task is not waiting for its tick";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SessionTest::RunUntilStatus(const std::string& text) {
  if (RunUntilPublished([&] { return view.StatusText() == text; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status never became \"" << text << "\"\n" << view.Transcript();
}

}  // namespace sessiontest
