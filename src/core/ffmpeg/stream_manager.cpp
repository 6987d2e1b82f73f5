#include "ffmpeg/stream_manager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <thread>
#include <vector>

#include "ffmpeg/error_line.h"
#include "ffmpeg/locate.h"
#include "ffmpeg/refusal.h"
#include "platform/owner_only_file.h"
#include "platform/process.h"

namespace ffmpeg {

using namespace std::chrono_literals;

std::string String(State s) {
  switch (s) {
    case StateStopped: return "停止中";
    case StateConnecting: return "接続中";
    case StateStreaming: return "配信中";
    case StateReconnecting: return "再接続中";
  }
  return "不明";
}

std::uint16_t IngestPort(std::string_view rtmpURL) {
  auto scheme = rtmpURL.find("://");
  const std::uint16_t fallback = rtmpURL.substr(0, scheme) == "rtmps" ? 443 : 1935;
  if (scheme == std::string_view::npos) return fallback;
  std::string_view authority = rtmpURL.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A colon inside an IPv6 host's brackets is no port's.
  auto hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
  if (hostEnd == std::string_view::npos) return fallback;
  auto colon = authority.find(':', hostEnd);
  if (colon == std::string_view::npos) return fallback;
  std::string_view digits = authority.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return fallback;
  return static_cast<std::uint16_t>(port);
}

namespace {

constexpr auto stopAndWaitPoll = 100ms;
constexpr std::size_t readChunk = 64 * 1024;
// How often the reader looks whether a silent FFmpeg has ended.
constexpr auto readerLook = 250ms;
// How often a first look past FirstLook checks for the publish.
constexpr auto publishLookStep = 100ms;
// After FFmpeg ended, how long what it started may keep the pipe open.
constexpr auto drainBound = 1s;

bool isSet(const StartToken& token) { return token && token->load(); }

// What ddagrab says when Direct3D 11 gives it no video device: the machine
// cannot duplicate its desktop (no GPU driver, a remote session, Wine).
constexpr std::string_view duplicationDeviceFailure = "Failed to create D3D11VA device";

// What one launch's FFmpeg printed: written by its reader, read by anyone.
struct LaunchOutput {
  LaunchOutput(std::uint64_t serial, const capture::Params& params) {
    health.Launch = serial;
    health.LastAdvance = std::chrono::steady_clock::now();
    picker.SetSecrets(params.RTMPUrl, params.StreamKey);
  }

  // A chunk of the byte stream, cut into lines by the reader's splitter.
  void take(LineSplitter& splitter, std::string_view bytes, bool end) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    auto onLine = [&](std::string_view l) { line(l, now); };
    splitter.Feed(bytes, onLine);
    if (end) splitter.Flush(onLine);
  }

  void line(std::string_view l, std::chrono::steady_clock::time_point now) {
    switch (ParseSoundLine(l)) {
      case SoundLine::SilenceStart: health.Silent = true; return;
      case SoundLine::SilenceEnd: health.Silent = false; return;
      case SoundLine::Lost:
        if (health.Sound.choice.Active()) {
          health.Sound = {sound::Choice{}, sound::WhyLost};
          health.SoundCause = SoundLostCause(l);
          health.Silent = false;
        }
        break;
      case SoundLine::Other: break;
    }
    auto progress = ParseProgress(l);
    if (!progress) {
      if (l.find(duplicationDeviceFailure) != std::string_view::npos) duplicationDeviceFailed = true;
      picker.Add(l);
      refusal.Add(l);
      return;
    }
    // FFmpeg prints its first report as soon as the header went out, before
    // the server has answered the publish; only stream time beyond it shows
    // that the server let it go on.
    refusal.Progress(IsPublishEvidence(*progress));
    // Only growth counts: FFmpeg repeats the same figures while it is stuck.
    if (progress->Frame > maxFrame || progress->OutTimeMs > maxOutTimeMs) health.LastAdvance = now;
    maxFrame = std::max(maxFrame, progress->Frame);
    maxOutTimeMs = std::max(maxOutTimeMs, progress->OutTimeMs);
    health.Latest = *progress;
  }

  std::mutex mu;
  Health health;
  std::int64_t maxFrame = 0;
  std::int64_t maxOutTimeMs = 0;
  ErrorLinePicker picker;
  RefusalWatch refusal;
  bool duplicationDeviceFailed = false;
};

}  // namespace

struct StreamManager::Impl {
  Impl(platform::BoundedQueue<StateChange>& ch, ArgsBuilder args, StartTiming t, std::filesystem::path tk)
      : stateCh(ch), argsFor(std::move(args)), timing(t), taskkill(std::move(tk)) {}

  platform::BoundedQueue<StateChange>& stateCh;
  const ArgsBuilder argsFor;
  const StartTiming timing;
  const std::filesystem::path taskkill;

  mutable std::mutex mu;
  std::shared_ptr<platform::Process> cmd;
  bool running = false;
  std::chrono::steady_clock::time_point startedAt;
  // Beyond cmd/running/startedAt, mu also guards the state of the one Start
  // that may be under way, and the hook.
  std::uint64_t launchSerial = 0;
  std::uint64_t cmdSerial = 0;       // serial of cmd
  std::uint64_t streamedSerial = 0;  // the launch Start reported as streaming
  bool starting = false;
  bool startCancelled = false;  // a Stop came while starting
  StartToken startToken;        // the running Start's token
  bool cancelReported = false;  // ...and that Stop reported StateStopped
  // A Stop came while starting, or the current process ended.
  std::condition_variable woken;
  std::condition_variable startDone;  // a Start has ended
  // A process is being started. Stop waits for it, so that process is
  // ended before Stop returns instead of starting just after.
  bool launching = false;
  std::condition_variable launchDone;
  std::function<void()> onUnexpectedExit;
  std::shared_ptr<LaunchOutput> output;  // the latest launch's
  // The line a fallback found working for the last stream that needed one;
  // its next Start (a restart, a recovery) begins there.
  struct Worked {
    StreamConfig cfg;
    std::string rtmpURL;
    capture::Method method;
    capture::Encoder encoder;
  };
  std::optional<Worked> worked;
  // FFmpeg's words when this Start's launch ended on its sound input: the
  // launches after it go without sound and say so.
  std::string soundLostCause;
  // A desktop-duplication line failed at its device: later desktop Starts of
  // this run begin with the line its fallback would run. Each such attempt
  // costs a publish the ingest sees end (FFmpeg opens its output before its
  // capture), and the device does not come back while the program runs.
  bool duplicationUnavailable = false;
  std::uint16_t ingestPort = 1935;  // of the latest Start's address
  // Delivery's samples: the connection found once, then asked for alone.
  // Its own lock, so Start and Stop never wait for a sample; a search holds
  // it on the searcher thread, so the caller never waits for a search.
  std::mutex deliveryMu;
  platform::TcpDeliveryWatch deliveryWatch;
  std::mutex searcherMu;
  std::thread searcher;
  std::atomic<bool> searching{false};

  std::mutex watchersMu;
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watcher> watchers;

  void notify(State s, platform::MaybeError err = std::nullopt) {
    stateCh.tryPush(StateChange{s, std::move(err)});
  }

  // Sleeps `d` unless a Stop cancels the running Start; true when cancelled.
  bool sleepUnlessCancelled(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu);
    return woken.wait_for(lock, d, [&] { return startCancelled || isSet(startToken); });
  }

  enum class Look { Alive, Ended, Cancelled };

  // Watches the launch just made for `d`: a launch that ends sooner is not
  // waited out, one still running after `d` passed the look.
  Look look(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu);
    woken.wait_for(lock, d, [&] { return startCancelled || isSet(startToken) || !running; });
    if (startCancelled || isSet(startToken)) return Look::Cancelled;
    return running ? Look::Alive : Look::Ended;
  }

  // The first line's look: as `look`, then, while it runs without having
  // published, on until it does or `limit` has passed since the launch. A
  // capture that takes a while to fail (desktop duplication setting up its
  // device) still gets its fallback.
  Look firstLook(std::chrono::steady_clock::duration d, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + std::max(d, limit);
    Look l = look(d);
    while (l == Look::Alive && !published() && std::chrono::steady_clock::now() < until) {
      l = look(std::min<std::chrono::steady_clock::duration>(publishLookStep,
                                                            until - std::chrono::steady_clock::now()));
    }
    return l;
  }

  // The latest launch's output, read under the manager's lock; its own lock
  // guards what is inside.
  std::shared_ptr<LaunchOutput> latestOutput() const {
    std::lock_guard lock(mu);
    return output;
  }

  bool duplicationDeviceFailed() const {
    const auto out = latestOutput();
    if (!out) return false;
    std::lock_guard lock(out->mu);
    return out->duplicationDeviceFailed;
  }

  bool published() const {
    const auto out = latestOutput();
    if (!out) return false;
    std::lock_guard lock(out->mu);
    return out->health.Latest && IsPublishEvidence(*out->health.Latest);
  }

  // FFmpeg's words when the latest launch lost its sound input; empty when
  // it did not.
  std::string lostSound() const {
    const auto out = latestOutput();
    if (!out) return {};
    std::lock_guard lock(out->mu);
    return out->health.SoundCause;
  }

  enum class Launch { Ok, Failed, Cancelled };

  Launch launchFFmpeg(const capture::Params& params, platform::MaybeError& err) {
    // Even a launch that fails replaces the previous one's figures and cause.
    std::shared_ptr<LaunchOutput> out;
    {
      std::lock_guard lock(mu);
      out = std::make_shared<LaunchOutput>(++launchSerial, params);
      output = out;
    }
    LaunchArgs args = argsFor(params);
    {
      std::string lost;
      {
        std::lock_guard lock(mu);
        lost = soundLostCause;
      }
      std::lock_guard lock(out->mu);
      out->health.Sound = args.Sound.value_or(sound::Resolved{params.Sound, {}});
      if (!lost.empty()) {
        out->health.Sound = {sound::Choice{}, sound::WhyLost};
        out->health.SoundCause = lost;
      }
    }
    if (args.Err) {
      err = std::move(args.Err);
      return Launch::Failed;
    }
    platform::ProcessOptions options;
    options.program = FFmpegPath();
    options.args = std::move(args.Args);
    options.output = platform::ProcessOptions::Output::ErrorPipe;
    options.taskkill = taskkill;
    options.inputPipe = args.Input != nullptr;
    {
      std::lock_guard lock(mu);
      if (startCancelled || isSet(startToken)) return Launch::Cancelled;
      launching = true;
    }
    // Emptied at each launch; a log that cannot be opened safely only loses
    // FFmpeg's messages.
    std::shared_ptr<platform::OwnerOnlyFile> log = platform::OwnerOnlyFile::open("ffmpeg_error.log");
    auto started = platform::Process::start(options);
    if (!started.process) {
      {
        std::lock_guard lock(mu);
        launching = false;
      }
      launchDone.notify_all();
      err = std::move(started.error);
      return Launch::Failed;
    }
    std::shared_ptr<platform::Process> p = std::move(started.process);
    const std::uint64_t serial = out->health.Launch;
    bool cancel;
    {
      std::lock_guard lock(mu);
      // The token is read here, under the lock its owner's Stop takes next:
      // either we see it, or that Stop sees (and ends) the process.
      cancel = startCancelled || isSet(startToken);
      if (cancel) {
        // The Stop came while we launched: this process never becomes cmd.
        p->killTree();
      } else {
        cmd = p;
        cmdSerial = serial;
        running = true;
        startedAt = std::chrono::steady_clock::now();
      }
      launching = false;
    }
    launchDone.notify_all();
    watch(std::move(p), serial, std::move(out), std::move(log), std::move(args.Input));
    return cancel ? Launch::Cancelled : Launch::Ok;
  }

  void watch(std::shared_ptr<platform::Process> p, std::uint64_t serial, std::shared_ptr<LaunchOutput> out,
             std::shared_ptr<platform::OwnerOnlyFile> log, std::shared_ptr<InputFeed> input) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(watchersMu);
    std::erase_if(watchers, [](Watcher& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    watchers.push_back({std::thread([this, p = std::move(p), serial, out = std::move(out),
                                     log = std::move(log), input = std::move(input), done] {
                          watchLaunch(*p, serial, *out, log.get(), input.get());
                          done->store(true);
                        }),
                        done});
  }

  // One launch, on its watcher thread: its input fed (when it has one), its
  // output read to the end, its exit handled.
  void watchLaunch(platform::Process& p, std::uint64_t serial, LaunchOutput& out,
                   platform::OwnerOnlyFile* log, InputFeed* input) {
    // The feed writes until FFmpeg is gone: once the process has ended,
    // nothing holds the pipe's other end and its write fails.
    std::atomic<bool> stopFeed{false};
    std::thread feeder;
    if (input != nullptr) {
      feeder = std::thread([&p, input, &stopFeed] {
        input->Run([&p](const std::uint8_t* d, std::size_t n) { return p.writeInput(d, n); }, stopFeed);
        p.closeInput();
      });
    }
    read(p, out, log);
    exitWatcher(p, serial);
    stopFeed.store(true);
    if (feeder.joinable()) feeder.join();
  }

  // Reads FFmpeg's error output to its end, so the pipe never fills and
  // FFmpeg never waits for us; only a chunk and a line at a time are held.
  // It ends when the pipe does, or shortly after FFmpeg ended when something
  // FFmpeg started still holds the pipe open.
  static void read(platform::Process& p, LaunchOutput& out, platform::OwnerOnlyFile* log) {
    LineSplitter splitter;
    std::string chunk;
    chunk.reserve(readChunk);
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    for (;;) {
      chunk.clear();
      auto wait = drainUntil ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::max(*drainUntil - std::chrono::steady_clock::now(),
                                            std::chrono::steady_clock::duration::zero()))
                             : std::chrono::duration_cast<std::chrono::milliseconds>(readerLook);
      auto r = p.readSome(chunk, readChunk, wait);
      if (r == platform::Process::Read::End) break;
      if (r == platform::Process::Read::Data) {
        if (log && !log->write(chunk)) log = nullptr;  // a full disk costs the log only
        out.take(splitter, chunk, false);
        continue;
      }
      if (!drainUntil) {
        if (p.waitFor(0ms)) drainUntil = std::chrono::steady_clock::now() + drainBound;
      } else if (std::chrono::steady_clock::now() >= *drainUntil) {
        break;
      }
    }
    out.take(splitter, {}, true);
  }

  void exitWatcher(platform::Process& p, std::uint64_t serial) {
    // Wait without reaping: until mu is held, the process id stays ours, so a
    // concurrent Stop can never signal a reused id. The output was read to its
    // end first, so whoever sees running turn false finds the cause complete.
    p.wait();
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      p.reap();
      if (cmd && cmdSerial == serial) {
        running = false;
        cmd.reset();
        if (streamedSerial == serial && !starting) hook = onUnexpectedExit;
      }
    }
    woken.notify_all();  // a Start looking at this launch need not wait out its look
    if (hook) hook();
  }

  void joinWatchers() {
    std::vector<Watcher> all;
    {
      std::lock_guard lock(watchersMu);
      all.swap(watchers);
    }
    for (auto& w : all) w.thread.join();
  }
};

StreamManager::StreamManager() : StreamManager(PlatformArgs) {}

StreamManager::StreamManager(ArgsBuilder argsFor, StartTiming timing, std::filesystem::path taskkill)
    : impl_(std::make_unique<Impl>(stateCh_, std::move(argsFor), timing, std::move(taskkill))) {}

StreamManager::~StreamManager() {
  SetOnUnexpectedExit(nullptr);
  Stop();
  impl_->joinWatchers();
  std::lock_guard lock(impl_->searcherMu);
  if (impl_->searcher.joinable()) impl_->searcher.join();
}

platform::MaybeError StreamManager::Start(const StreamConfig& cfg, const std::string& rtmpURL,
                                          StartToken token) {
  Impl& m = *impl_;
  {
    std::unique_lock lock(m.mu);
    // A cancelled Start still winding down ends promptly; a new one waits
    // for it rather than taking it for a start under way.
    m.startDone.wait(lock, [&] { return !(m.starting && (m.startCancelled || isSet(m.startToken))); });
    if (m.running || m.starting) return std::nullopt;
    if (isSet(token)) return platform::Error(StartCancelledMessage);
    m.starting = true;
    m.startCancelled = false;
    m.cancelReported = false;
    m.startToken = token;
    m.ingestPort = IngestPort(rtmpURL);
  }

  // Leaves Start: a cancelled one reports StateStopped unless its Stop did.
  auto finish = [&m](platform::MaybeError result, bool giveUp) -> platform::MaybeError {
    bool report;
    {
      std::lock_guard lock(m.mu);
      m.starting = false;
      m.startToken.reset();
      report = giveUp && !m.cancelReported;
    }
    m.startDone.notify_all();
    if (report) m.notify(StateStopped);
    return result;
  };
  auto cancelledError = [] { return platform::Error(StartCancelledMessage); };

  m.notify(StateConnecting);

  capture::Params params = capture::DefaultParams(cfg.StreamKey, rtmpURL);
  params.FPS = cfg.FPS;
  params.Bitrate = cfg.Bitrate;
  params.Target = cfg.Target;
  params.Sound = cfg.Sound;
  params.Encoder = cfg.UseNVENC ? capture::EncoderNVENC : capture::EncoderX264;
  switch (cfg.Target.Mode) {
    case capture::TargetMonitor:
    case capture::TargetWindow:
    case capture::TargetCamera: params.Method = capture::MethodGDIGrab; break;
    default: params.Method = capture::MethodDDAgrab;
  }

  // A restart or recovery of a stream whose first line failed begins with
  // the fallback that worked, rather than paying for the failure each time.
  bool resumed = false;
  bool skipped = false;  // straight to the fallback line: no device to duplicate
  {
    std::lock_guard lock(m.mu);
    if (m.worked && m.worked->cfg == cfg && m.worked->rtmpURL == rtmpURL) {
      params.Method = m.worked->method;
      params.Encoder = m.worked->encoder;
      resumed = true;
    } else if (m.duplicationUnavailable && params.Method == capture::MethodDDAgrab &&
               (cfg.UseNVENC || cfg.Target.Mode == capture::TargetDesktop)) {
      params.Method = capture::MethodGDIGrab;
      params.Encoder = capture::EncoderX264;
      skipped = true;
    }
  }
  auto remember = [&m, &cfg, &rtmpURL, &params](bool worked) {
    std::lock_guard lock(m.mu);
    if (worked) {
      m.worked = Impl::Worked{cfg, rtmpURL, params.Method, params.Encoder};
    } else {
      m.worked.reset();
    }
  };

  {
    std::lock_guard lock(m.mu);
    m.soundLostCause.clear();  // every Start tries the whole sound again
  }
  platform::MaybeError err;
  switch (m.launchFFmpeg(params, err)) {
    case Impl::Launch::Failed:
      m.notify(StateStopped, err);
      return finish(platform::Error::wrap("ffmpeg起動失敗: ", *err), false);
    case Impl::Launch::Cancelled: return finish(cancelledError(), true);
    case Impl::Launch::Ok: break;
  }

  auto first = m.firstLook(m.timing.FirstLook, m.timing.FirstLookLimit);
  if (first == Impl::Look::Cancelled) return finish(cancelledError(), true);

  // An FFmpeg that ended on its sound input (a device that will not open)
  // costs the sound, never the picture: the same line again without it.
  if (first == Impl::Look::Ended && params.Sound.Active()) {
    const std::string lost = m.lostSound();
    if (!lost.empty()) {
      params.Sound = {};
      {
        std::lock_guard lock(m.mu);
        m.soundLostCause = lost;
      }
      switch (m.launchFFmpeg(params, err)) {
        case Impl::Launch::Failed:
          m.notify(StateStopped, err);
          return finish(platform::Error::wrap("ffmpeg起動失敗: ", *err), false);
        case Impl::Launch::Cancelled: return finish(cancelledError(), true);
        case Impl::Launch::Ok: break;
      }
      first = m.firstLook(m.timing.FirstLook, m.timing.FirstLookLimit);
      if (first == Impl::Look::Cancelled) return finish(cancelledError(), true);
    }
  }

  if (first == Impl::Look::Ended) {
    if (params.Method == capture::MethodDDAgrab && m.duplicationDeviceFailed()) {
      std::lock_guard lock(m.mu);
      m.duplicationUnavailable = true;
    }
    std::optional<std::chrono::milliseconds> fallbackWait;
    if (resumed || skipped) {
      // This is the fallback line already. A resumed one fails over to the
      // full sequence at the next Start.
    } else if (cfg.UseNVENC) {
      fallbackWait = m.timing.NVENCFallbackWait;
      params.Method = capture::MethodGDIGrab;
      params.Encoder = capture::EncoderX264;
    } else if (cfg.Target.Mode == capture::TargetDesktop && params.Method == capture::MethodDDAgrab) {
      fallbackWait = m.timing.DDAgrabFallbackWait;
      params.Method = capture::MethodGDIGrab;
    }
    if (fallbackWait) {
      if (m.sleepUnlessCancelled(*fallbackWait)) return finish(cancelledError(), true);
      switch (m.launchFFmpeg(params, err)) {
        case Impl::Launch::Failed:
          m.notify(StateStopped, err);
          return finish(platform::Error::wrap("フォールバック起動失敗: ", *err), false);
        case Impl::Launch::Cancelled: return finish(cancelledError(), true);
        case Impl::Launch::Ok: break;
      }
      auto last = m.look(m.timing.FinalLook);
      if (last == Impl::Look::Cancelled) return finish(cancelledError(), true);
      remember(last == Impl::Look::Alive);
      first = last;
    } else if (resumed) {
      remember(false);
    }
    if (first == Impl::Look::Ended) {
      m.notify(StateStopped, platform::Error("ffmpegが即座に終了しました"));
      return finish(
          platform::Error(LastFailureUnreachable() ? UnreachableMessage : "ffmpegが起動直後に終了しました"),
          false);
    }
  }

  std::uint64_t serial;
  {
    std::lock_guard lock(m.mu);
    serial = m.cmdSerial;
  }
  m.notify(StateStreaming);

  // From here an end of this process is unexpected; when it already ended
  // while we reported, its watcher has passed and the hook is ours to call.
  std::function<void()> hook;
  {
    std::lock_guard lock(m.mu);
    m.starting = false;
    m.startToken.reset();
    m.startDone.notify_all();
    if (m.running && m.cmdSerial == serial) {
      m.streamedSerial = serial;
    } else if (!m.startCancelled) {
      hook = m.onUnexpectedExit;
    }
  }
  if (hook) hook();
  return std::nullopt;
}

platform::MaybeError StreamManager::Stop() {
  Impl& m = *impl_;
  {
    std::unique_lock lock(m.mu);
    if (m.starting) m.startCancelled = true;
    // The launch under way sees the cancel and ends its process first.
    m.launchDone.wait(lock, [&] { return !m.launching; });
    if (!m.running) {
      m.woken.notify_all();
      return std::nullopt;
    }
    m.running = false;
    if (m.cmd) m.cmd->killTree();
    m.cmd.reset();
    if (m.starting) m.cancelReported = true;
    m.woken.notify_all();
  }
  m.notify(StateStopped);
  return std::nullopt;
}

void StreamManager::StopAndWait(std::chrono::nanoseconds waitDuration) {
  Stop();
  auto deadline = std::chrono::steady_clock::now() + waitDuration;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->running) return;
    }
    std::this_thread::sleep_for(stopAndWaitPoll);
  }
}

bool StreamManager::Running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

Health StreamManager::CurrentHealth() const {
  std::shared_ptr<LaunchOutput> out;
  {
    std::lock_guard lock(impl_->mu);
    out = impl_->output;
  }
  if (!out) return {};
  std::lock_guard lock(out->mu);
  return out->health;
}

std::string StreamManager::LastFailureCause() const {
  std::shared_ptr<LaunchOutput> out;
  {
    std::lock_guard lock(impl_->mu);
    out = impl_->output;
  }
  if (!out) return {};
  std::lock_guard lock(out->mu);
  return out->picker.Cause();
}

bool StreamManager::LastFailureRefused() const {
  std::shared_ptr<LaunchOutput> out;
  {
    std::lock_guard lock(impl_->mu);
    out = impl_->output;
  }
  if (!out) return false;
  std::lock_guard lock(out->mu);
  return out->refusal.Refused();
}

bool StreamManager::LastFailureUnreachable() const {
  std::shared_ptr<LaunchOutput> out;
  {
    std::lock_guard lock(impl_->mu);
    out = impl_->output;
  }
  if (!out) return false;
  std::lock_guard lock(out->mu);
  return out->refusal.Unreachable();
}

std::optional<platform::TcpDelivery> StreamManager::Delivery() const {
  std::int64_t pid;
  std::uint16_t port;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running || !impl_->cmd) return std::nullopt;
    pid = impl_->cmd->pid();
    port = impl_->ingestPort;
  }
  // Read without the manager's lock: a first search reads whole tables, and
  // Start and Stop must not wait for it. A child that ends meanwhile leaves
  // no connection to find.
  Impl& m = *impl_;
  {
    std::unique_lock lock(m.deliveryMu, std::try_to_lock);
    if (!lock) return std::nullopt;  // a search is under way
    if (m.deliveryWatch.Unavailable()) return std::nullopt;
    if (m.deliveryWatch.Knows(pid, port)) return m.deliveryWatch.Sample(pid, port);
  }
  // Finding the connection reads whole tables (milliseconds with many
  // sockets): not on the caller's thread. This sample is not known yet.
  std::lock_guard lock(m.searcherMu);
  if (m.searching.load()) return std::nullopt;
  if (m.searcher.joinable()) m.searcher.join();
  m.searching.store(true);
  m.searcher = std::thread([&m, pid, port] {
    {
      std::lock_guard watchLock(m.deliveryMu);
      (void)m.deliveryWatch.Sample(pid, port);
    }
    m.searching.store(false);
  });
  return std::nullopt;
}

void StreamManager::SetOnUnexpectedExit(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onUnexpectedExit = std::move(fn);
}

}  // namespace ffmpeg
