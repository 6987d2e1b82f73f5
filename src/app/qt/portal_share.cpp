#include "portal_share.h"

#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/command_line.h"
#include "portal_screencast.h"
#include "screencast/frame_pacer.h"
#include "screencast/pipewire_loader.h"
#include "screencast/restore_token.h"

namespace app {

using namespace std::chrono_literals;

namespace {

// How long a launch waits for the portal's remote, and for PipeWire to agree
// on the stream's format.
constexpr auto kRemoteWait = 10s;
constexpr auto kFormatWait = 5s;

constexpr const char* kSessionEnded = "画面共有のセッションが終了しました";
// A share whose stream gave no picture this long after a launch began
// reading it is no use: the compositor sends one soon after the stream
// starts, still screen or not.
constexpr auto kFirstPictureWait = 5s;
constexpr const char* kStreamStopped = "画面共有のストリームが止まりました";
// A stream paused this long is gone (a backend that died says no more).
constexpr auto kPauseGrace = 3s;

}  // namespace

// What the UI thread shares with the launches and PipeWire's threads.
struct PortalShare::Shared {
  std::mutex mu;
  QObject* context = nullptr;  // cleared when the share goes
  std::uint64_t gen = 0;       // the open share's number; each Open and Close moves it on
  bool open = false;
  std::uint64_t feed = 0;  // the newest launch's feed: only its trouble counts
  std::uint32_t node = 0;
  bool pictured = false;      // a picture came: a still screen since is normal
  int width = 0, height = 0;  // the latest size the stream had, else the portal's
  ScreenShare* owner = nullptr;

  // Runs `job` on the UI thread unless the share has gone by then.
  void post(std::function<void()> job) {
    std::lock_guard lock(mu);
    if (context == nullptr) return;
    QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
  }

  // Trouble of share number `g`, told on the UI thread while it is still the
  // open one.
  void trouble(std::uint64_t g, std::uint64_t f, session::ScreenShare::Trouble t) {
    post([this, g, f, t = std::move(t)] {
      ScreenShare* o;
      {
        std::lock_guard lock(mu);
        if (g != gen || !open || (f != 0 && f != feed)) return;
        o = owner;
      }
      if (o != nullptr && o->onTrouble) o->onTrouble(t);
    });
  }
};

namespace {

// One launch's input: the PipeWire consumer and the pacer that writes its
// newest frame at the line's rate.
class Feed : public ffmpeg::InputFeed {
 public:
  Feed(std::shared_ptr<PortalShare::Shared> shared, std::uint64_t gen, std::uint64_t serial)
      : shared_(std::move(shared)), gen_(gen), serial_(serial) {}
  // PipeWire's thread ends first: its events use the members below.
  ~Feed() override { capture.reset(); }

  void Run(const std::function<bool(const std::uint8_t*, std::size_t)>& write,
           const std::atomic<bool>& stop) override {
    screencast::FramePacer pacer(width, height, fps);
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->pictured) {
        pacer.ExpectPictureWithin(kFirstPictureWait, [this] {
          if (retired.load() || lostTold.exchange(true)) return;
          shared_->trouble(gen_, serial_, {session::CauseNoPicture, false, true});
        });
      }
    }
    pacer.onPicture = [this] {
      std::lock_guard lock(shared_->mu);
      if (shared_->gen == gen_) shared_->pictured = true;
    };
    // The pacer's tick also tells a pause that lasts from one that passes.
    auto writeAndWatch = [this, &write](const std::uint8_t* d, std::size_t n) {
      const auto since = pausedSince.load();
      if (since != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - since >
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPauseGrace).count())
        lost(kStreamStopped);
      return write(d, n);
    };
    pacer.Run(frames, writeAndWatch, stop, [this](int w, int h) {
      remember(w, h);
      resized();
    });
    // Its FFmpeg is gone: whatever its stream does now (another consumer
    // taking over pauses it) is no trouble of the share's.
    retired.store(true);
  }

  // PipeWire agreed on a size: the first is the line's; a later other one
  // needs a new line.
  void sized(int w, int h) {
    {
      std::lock_guard lock(mu);
      if (!agreed) {
        agreed = std::make_pair(w, h);
        cv.notify_all();
        return;
      }
      if (*agreed == std::make_pair(w, h)) return;
    }
    remember(w, h);
    resized();
  }

  // The size the next launch's line is made for.
  void remember(int w, int h) {
    std::lock_guard lock(shared_->mu);
    if (shared_->gen == gen_) {
      shared_->width = w;
      shared_->height = h;
    }
  }

  // Each is told once: a resize does not hide a later loss.
  void resized() {
    if (retired.load() || resizeTold.exchange(true)) return;
    shared_->trouble(gen_, serial_, {session::CauseShareResized, true});
  }

  void lost(const std::string& why) {
    if (retired.load() || lostTold.exchange(true)) return;
    shared_->trouble(gen_, serial_, {why, false});
  }

  std::optional<std::pair<int, int>> waitForSize(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, bound, [&] { return agreed.has_value(); });
    return agreed;
  }

  screencast::LatestFrame frames;
  std::unique_ptr<screencast::LoadedCapture> capture;
  int width = 0, height = 0, fps = 10;
  // When the stream paused (steady clock ticks), 0 while it streams.
  std::atomic<std::int64_t> pausedSince{0};

 private:
  std::shared_ptr<PortalShare::Shared> shared_;
  std::uint64_t gen_;
  std::uint64_t serial_;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<int, int>> agreed;
  std::atomic<bool> retired{false};
  std::atomic<bool> resizeTold{false};
  std::atomic<bool> lostTold{false};
};

}  // namespace

PortalShare::PortalShare(QObject* context) : context_(context), shared_(std::make_shared<Shared>()) {
  shared_->context = context;
  shared_->owner = this;
}

PortalShare::~PortalShare() {
  Close();
  std::lock_guard lock(shared_->mu);
  shared_->context = nullptr;
  shared_->owner = nullptr;
}

bool PortalShare::IsOpen() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open;
}

void PortalShare::Close() {
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->gen;
    shared_->open = false;
  }
  if (portal_ != nullptr) {
    portal_->onClosed = nullptr;
    portal_->Close();
    portal_->deleteLater();
    portal_ = nullptr;
  }
}

void PortalShare::Open(Source source, std::function<void(const Opened&)> done) {
  Close();
  std::uint64_t gen;
  {
    std::lock_guard lock(shared_->mu);
    gen = shared_->gen;
  }
  attempt(source, screencast::LoadRestoreToken().value_or(std::string()), false, gen, std::move(done));
}

void PortalShare::attempt(Source source, const std::string& token, bool retried, std::uint64_t gen,
                          std::function<void(const Opened&)> done) {
  portal_ = new ScreenCastPortal();
  ScreenCastPortal* portal = portal_;
  auto shared = shared_;
  portal->onClosed = [shared, gen] { shared->trouble(gen, 0, {kSessionEnded, false}); };
  portal->onAsking = [this, shared, gen] {
    {
      std::lock_guard lock(shared->mu);
      if (gen != shared->gen) return;
    }
    if (onAsking) onAsking();
  };
  // The answer is handled on a later turn of the loop: the portal object
  // that gives it may be deleted then, and `done` never runs within Open.
  portal->Start(
      source == Source::Window ? ScreenCastPortal::Source::Window : ScreenCastPortal::Source::Monitor, token,
      [this, shared, gen, source, token, retried, done](const ScreenCastPortal::Started* s,
                                                        const ScreenCastPortal::Failure* f) {
        std::optional<ScreenCastPortal::Started> started;
        if (s != nullptr) started = *s;
        std::optional<ScreenCastPortal::Failure> failed;
        if (f != nullptr) failed = *f;
        shared->post([this, shared, gen, source, token, retried, done, started, failed] {
          {
            std::lock_guard lock(shared->mu);
            if (gen != shared->gen) return;  // closed or opened anew meanwhile
          }
          if (failed) {
            if (failed->tokenRefused && !token.empty() && !retried) {
              // A token the portal no longer honours: once more, without it,
              // so the system asks. Any other trouble keeps it: a slow portal
              // must not cost the user the choice they made.
              (void)screencast::ForgetRestoreToken();
              if (portal_ != nullptr) {
                portal_->deleteLater();
                portal_ = nullptr;
              }
              attempt(source, std::string(), true, gen, done);
              return;
            }
            Close();
            done(Opened{false, failed->cancelled, failed->why, failed->noAnswer});
            return;
          }
          if (!started->restoreToken.empty()) (void)screencast::SaveRestoreToken(started->restoreToken);
          {
            std::lock_guard lock(shared->mu);
            shared->open = true;
            shared->pictured = false;
            shared->node = started->node;
            shared->width = started->width;
            shared->height = started->height;
          }
          done(Opened{true, false, {}});
        });
      });
}

ffmpeg::LaunchArgs PortalShare::ArgsFor(const capture::Params& p) {
  std::uint64_t gen, serial;
  std::uint32_t node;
  int width, height;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->open) return {{}, platform::Error("画面共有が開始されていません")};
    gen = shared_->gen;
    serial = ++shared_->feed;
    node = shared_->node;
    width = shared_->width;
    height = shared_->height;
  }

  // A fresh remote, asked for on the UI thread without blocking it.
  struct Remote {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<int, std::string>> got;
  };
  auto remote = std::make_shared<Remote>();
  auto give = [remote](int fd, const std::string& why) {
    std::lock_guard lock(remote->mu);
    if (remote->got) {
      if (fd >= 0) ::close(fd);
      return;
    }
    remote->got = std::make_pair(fd, why);
    remote->cv.notify_all();
  };
  shared_->post([this, shared = shared_, gen, give] {
    bool gone;
    {
      std::lock_guard lock(shared->mu);
      gone = gen != shared->gen || !shared->open || portal_ == nullptr;
    }
    // Outside the share's lock: the launch waiting for this takes the
    // remote's lock first, then the share's.
    if (gone) {
      if (handOverHook) handOverHook(HandOver::JobGives);
      return give(-1, kSessionEnded);
    }
    portal_->OpenPipeWireRemote(give);
  });
  std::optional<std::pair<int, std::string>> got;
  {
    std::unique_lock lock(remote->mu);
    const auto until = std::chrono::steady_clock::now() + kRemoteWait;
    // A share closed meanwhile (a stop) ends the wait at once.
    while (!remote->got && std::chrono::steady_clock::now() < until) {
      remote->cv.wait_for(lock, 100ms);
      // Never both locks at once: the UI thread's job takes them one after
      // the other too.
      lock.unlock();
      if (handOverHook) handOverHook(HandOver::LaunchLooks);
      bool closed;
      {
        std::lock_guard shareLock(shared_->mu);
        closed = gen != shared_->gen;
      }
      lock.lock();
      if (closed) break;
    }
    got = remote->got;
    if (!got) remote->got = std::make_pair(-1, std::string());  // a late answer is closed
  }
  if (!got) return {{}, platform::Error(kSessionEnded)};
  if (got->first < 0) return {{}, platform::Error(got->second)};

  auto feed = std::make_shared<Feed>(shared_, gen, serial);
  feed->fps = static_cast<int>(p.FPS > 0 ? p.FPS : 10);
  platform::MaybeError err;
  screencast::PipeWireCapture::Events events;
  Feed* f = feed.get();
  events.onSize = [f](int w, int h) { f->sized(w, h); };
  events.onTrouble = [f](const std::string& why) { f->lost(why); };
  events.onPaused = [f](bool paused) {
    f->pausedSince = paused ? std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count())
                            : 0;
  };
  feed->capture = screencast::LoadedCapture::Open(got->first, node, feed->frames, std::move(events), &err);
  if (!feed->capture) return {{}, std::move(err)};
  // The size the stream really has (a scaled output's differs from the
  // portal's), else the portal's.
  if (const auto agreed = feed->waitForSize(kFormatWait)) {
    width = agreed->first;
    height = agreed->second;
    std::lock_guard lock(shared_->mu);
    if (shared_->gen == gen) {
      shared_->width = width;
      shared_->height = height;
    }
  }
  if (width <= 0 || height <= 0) return {{}, platform::Error("画面共有の映像の大きさがわかりません")};
  feed->width = width;
  feed->height = height;
  capture::Params withSound = p;
  sound::Resolved sound = ffmpeg::ResolveSound(withSound);
  return {capture::PortalArgs(withSound, width, height), std::nullopt, std::move(feed), std::move(sound)};
}

}  // namespace app
