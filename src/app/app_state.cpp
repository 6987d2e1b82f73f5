#include "app_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "clipboard.h"
#include "widgets.h"
#include "session/decisions.h"
#include "wrenfield/wrenfield.h"

static void initResources() { Q_INIT_RESOURCE(resources); }

namespace app {

using namespace ::session;

void LoadResources() { initResources(); }

namespace {

using namespace std::chrono_literals;

constexpr auto kRefusalDuration = 4s;
constexpr auto kFailureDuration = 6s;
constexpr auto kCopyFeedback = 2s;
constexpr auto kShutdownWait = 3s;

const char* const kKeyPrompt = "（ストリームキーを入力してください）";
const char* const kCopyIdle = "URLをコピー";
const char* const kCopyDone = "✓ コピー完了";

QString q(const std::string& s) { return QString::fromStdString(s); }

QFrame* separator() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Sunken);
  return f;
}

QLabel* boldLabel(const QString& text) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

QColor toQColor(const Rgba& c) { return QColor(c.r, c.g, c.b, c.a); }

// High importance: the accent fill of the primary action. Danger: red.
const char* const kPrimaryStyle =
    "QPushButton { background-color: #1f6fd1; color: white; border: none; border-radius: 4px;"
    " padding: 7px 12px; font-weight: bold; }"
    "QPushButton:hover { background-color: #2b7fe6; }"
    "QPushButton:pressed { background-color: #185bb0; }"
    "QPushButton:disabled { background-color: #a9c3e6; color: #f2f5fa; }";
const char* const kDangerStyle =
    "QPushButton { background-color: #d93636; color: white; border: none; border-radius: 4px;"
    " padding: 7px 12px; font-weight: bold; }"
    "QPushButton:hover { background-color: #e84a4a; }"
    "QPushButton:pressed { background-color: #b52a2a; }"
    "QPushButton:disabled { background-color: #ebb4b4; color: #fbf0f0; }";

}  // namespace

void UiPoster::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (context_ == nullptr) return;
  // Queued to the context object: if it is deleted first, the job is dropped.
  QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
}

void UiPoster::detach() {
  std::lock_guard lock(mu_);
  context_ = nullptr;
}

void MainWindow::putAway() {
  if (hasTray_) {
    hide();
  } else {
    showMinimized();
  }
}

void MainWindow::closeEvent(QCloseEvent* e) {
  e->ignore();
  putAway();
}

void TaskSet::run(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void TaskSet::joinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.join();
}

std::optional<std::chrono::nanoseconds> RestartIntervalOverride() {
  const char* v = std::getenv("WRENFIELD_RESTART_INTERVAL_MS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::int64_t ms = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, ms);
  if (ec != std::errc() || p != end) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

AppState::AppState(QApplication* app, AppDeps deps)
    : uiApp(app),
      streamMgr(std::move(deps.streamMgr)),
      reconnectMgr(std::move(deps.reconnectMgr)),
      targets_(std::move(deps.targets)),
      uiContext_(std::make_unique<QObject>()),
      poster_(std::make_shared<UiPoster>(uiContext_.get())) {
  // No other task exists yet, so currentKey needs no lock here.
  cfg = config::Load();
  currentKey = cfg.StreamKey;
  deskApp = deps.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());

  link_->owner = this;
  streamMgr->SetOnUnexpectedExit([link = link_] {
    std::lock_guard lock(link->mu);
    if (link->owner != nullptr) link->owner->onStreamDied();
  });
  reconnectMgr->SetOnGiveUp([link = link_](const platform::MaybeError& lastError) {
    std::lock_guard lock(link->mu);
    AppState* self = link->owner;
    if (self == nullptr) return;
    std::uint64_t userGen;
    {
      std::lock_guard startLock(self->startMu_);
      userGen = self->userStopGen_;
    }
    self->poster_->post([self, userGen, msg = lastError ? lastError->message() : std::string()] {
      self->onRecoveryGaveUp(userGen, msg);
    });
  });
}

AppState::~AppState() {
  {
    std::lock_guard lock(link_->mu);  // waits for a callback under way
    link_->owner = nullptr;
  }
  streamMgr->SetOnUnexpectedExit(nullptr);
  reconnectMgr->SetOnGiveUp(nullptr);
  listenerStop_.store(true);
  poster_->detach();  // from here on, jobs from tasks are dropped
  // The icon and the window go at once, even while a camera listing still
  // runs to its bound below.
  delete tray;
  tray = nullptr;
  delete trayMenu;
  trayMenu = nullptr;
  if (win != nullptr) win->hide();
  if (listener_.joinable()) listener_.join();
  tasks_.joinAll();  // tasks touch no widget, only the engines, mu and the lists
  delete win;
  uiContext_.reset();
}

void AppState::build(const QIcon& icon) {
  createWindow(icon);
  QWidget* content = buildUI();
  auto* holder = new QVBoxLayout(win);
  holder->setContentsMargins(0, 0, 0, 0);
  holder->addWidget(content);

  // 440x400, or more if the content (with the target row shown) needs it.
  targetRow->setVisible(true);
  const QSize needed = holder->totalMinimumSize();
  targetRow->setVisible(false);
  win->setFixedSize(QSize(440, 400).expandedTo(needed));

  setupTray(icon);
  startStateListener();
  updateURLLabel(cfg.StreamKey);
}

void AppState::createWindow(const QIcon& icon) {
  win = new MainWindow(deskApp);
  win->setWindowTitle("Wrenfield Share");
  win->setWindowIcon(icon);
  win->resize(440, 400);
}

QWidget* AppState::buildUI() {
  auto* root = new QWidget;  // the padded container: the style's standard inset
  auto* box = new QVBoxLayout(root);

  // 1. Key row.
  auto* keyRow = new QHBoxLayout;
  keyRow->addWidget(boldLabel("ストリームキー:"));
  keyEntry = new QLineEdit;
  keyEntry->setPlaceholderText("例: world-dev-abc123");
  keyEntry->setText(q(cfg.StreamKey));
  // Attached after the loaded key went in, so loading does not count as an edit.
  QObject::connect(keyEntry, &QLineEdit::textChanged, uiContext_.get(),
                   [this](const QString& t) { onKeyChanged(t); });
  keyRow->addWidget(keyEntry, 1);
  box->addLayout(keyRow);

  // 2.
  encoderCheck = new QCheckBox("GPUエンコードを使用する (NVENC / 負荷軽減)");
  box->addWidget(encoderCheck);
  // 3.
  box->addWidget(separator());

  // 4. Capture section.
  auto* captureSection = new QVBoxLayout;
  auto* modeRow = new QHBoxLayout;
  modeRow->addWidget(new QLabel("キャプチャ:"));
  modeGroup = new ModeGroup({ModeDesktop, ModeMonitor, ModeWindow, ModeCamera});
  QObject::connect(modeGroup, &ModeGroup::selectionChanged, uiContext_.get(), [this](const QString& label) {
    if (targetRow != nullptr) onModeChanged(label.toStdString());
  });
  modeRow->addWidget(modeGroup, 1);
  captureSection->addLayout(modeRow);

  targetRow = new QWidget;
  auto* targetLayout = new QHBoxLayout(targetRow);
  targetLayout->setContentsMargins(0, 0, 0, 0);
  targetSelect = new QComboBox;
  targetSelect->addItem(EntryRefreshPrompt);
  targetSelect->setPlaceholderText("(Select one)");
  targetSelect->setCurrentIndex(-1);
  targetLayout->addWidget(targetSelect, 1);
  refreshBtn = new QPushButton(RefreshIdle);
  QObject::connect(refreshBtn, &QPushButton::clicked, uiContext_.get(), [this] { refreshTargetList(); });
  targetLayout->addWidget(refreshBtn);
  targetRow->hide();
  captureSection->addWidget(targetRow);
  box->addLayout(captureSection);
  // Runs onModeChanged once with the desktop label: the row stays hidden.
  modeGroup->setSelected(ModeDesktop);

  // 5.
  box->addWidget(separator());

  // 6. URL section.
  auto* urlSection = new QVBoxLayout;
  urlSection->addWidget(new QLabel("配信URL:"));
  urlLabel = new WrapAnywhereLabel(cfg.StreamKey.empty() ? QString() : q(wrenfield::ViewURL(cfg.StreamKey)));
  urlSection->addWidget(urlLabel);
  copyBtn = new QPushButton(kCopyIdle);
  QObject::connect(copyBtn, &QPushButton::clicked, uiContext_.get(), [this] { onCopyClicked(); });
  urlSection->addWidget(copyBtn, 0, Qt::AlignLeft);
  box->addLayout(urlSection);

  // 7.
  box->addWidget(separator());

  // 8. Status row.
  auto* statusRow = new QHBoxLayout;
  auto* dotContainer = new QWidget;  // no layout: the dot sits at its origin
  dotContainer->setFixedSize(14, 14);
  statusDot = new StatusDot(dotContainer);
  statusDot->move(0, 0);
  statusDot->setFixedSize(14, 14);
  statusDot->setColor(toQColor(ColorStopped));
  statusRow->addWidget(dotContainer);
  statusLabel = boldLabel(q(ffmpeg::String(ffmpeg::StateStopped)));
  statusRow->addWidget(statusLabel, 1);
  box->addLayout(statusRow);

  // 9.
  box->addWidget(separator());

  // 10. Button row: two equal columns.
  auto* btnRow = new QGridLayout;
  startBtn = new QPushButton("▶ 配信開始");
  startBtn->setProperty("importance", "high");
  startBtn->setStyleSheet(kPrimaryStyle);
  stopBtn = new QPushButton("■ 停止");
  stopBtn->setProperty("importance", "danger");
  stopBtn->setStyleSheet(kDangerStyle);
  stopBtn->setEnabled(false);
  QObject::connect(startBtn, &QPushButton::clicked, uiContext_.get(), [this] { onStartClicked(); });
  QObject::connect(stopBtn, &QPushButton::clicked, uiContext_.get(), [this] { onStopClicked(); });
  btnRow->addWidget(startBtn, 0, 0);
  btnRow->addWidget(stopBtn, 0, 1);
  btnRow->setColumnStretch(0, 1);
  btnRow->setColumnStretch(1, 1);
  box->addLayout(btnRow);

  box->addStretch(1);
  return root;
}

void AppState::startStateListener() {
  listener_ = std::thread([this] { listenStateChanges(); });
}

void AppState::updateURLLabel(const std::string& key) {
  urlLabel->setText(key.empty() ? QString(kKeyPrompt) : q(wrenfield::ViewURL(key)));
  urlLabel->update();
}

void AppState::onKeyChanged(const QString& text) {
  std::string key = text.toStdString();
  {
    std::lock_guard lock(mu);
    currentKey = key;
  }
  updateURLLabel(key);
}

void AppState::onCopyClicked() {
  const std::string key = keyEntry->text().toStdString();
  if (key.empty()) return;
  clipboard::Copy(win, wrenfield::ViewURL(key));
  copyBtn->setText(kCopyDone);
  copyBtn->update();
  // Each press schedules its own reset; the first to fire restores the label.
  QTimer::singleShot(kCopyFeedback, uiContext_.get(), [this] {
    copyBtn->setText(kCopyIdle);
    copyBtn->update();
  });
}

void AppState::shutdown() {
  if (shuttingDown_) return;  // a repeated quit while the first one works
  shuttingDown_ = true;
  {
    std::lock_guard lock(startMu_);
    ++startGen_;
    ++userStopGen_;
  }
  reconnectMgr->Stop();
  streamMgr->StopAndWait(kShutdownWait);
  // Not quit(): Qt turns that into close requests to the windows, and ours
  // refuses to close, which would cancel the quit while the window shows.
  QCoreApplication::exit(0);
}

void AppState::showWindow() {
  win->show();
  win->setWindowState(win->windowState() & ~Qt::WindowMinimized);
  win->raise();
  win->activateWindow();
}

void AppState::onModeChanged(const std::string& label) {
  if (KindOfMode(label) != TargetKind::None) {
    targetRow->show();
    refreshTargetList();
  } else {
    targetRow->hide();
  }
  // Let the window's layout take the row's visibility into account.
  if (win != nullptr && win->layout() != nullptr) win->layout()->activate();
}

void AppState::refreshTargetList() {
  refreshBtn->setEnabled(false);
  refreshBtn->setText(RefreshBusy);
  refreshBtn->update();
  refreshBusy_ = true;
  const std::string mode = modeGroup->selected().toStdString();
  std::uint64_t gen;
  {
    std::lock_guard lock(mu);
    gen = ++refreshGen_;
  }
  tasks_.run([this, mode, gen] {
    const TargetKind kind = KindOfMode(mode);
    std::vector<std::string> names;
    // Enumerate without the lock; store only if no newer refresh began, so
    // the stored list always matches the entries the user picks from.
    switch (kind) {
      case TargetKind::Monitor: {
        auto found = targets_.monitors();
        for (const auto& m : found) names.push_back(m.DisplayName());
        std::lock_guard lock(mu);
        if (gen != refreshGen_) return;
        monitorInfos = std::move(found);
        break;
      }
      case TargetKind::Window: {
        auto found = targets_.windows();
        names = winlist::Titles(found);
        std::lock_guard lock(mu);
        if (gen != refreshGen_) return;
        windowInfos = std::move(found);
        break;
      }
      case TargetKind::Camera: {
        auto found = targets_.cameras();
        names = found;
        std::lock_guard lock(mu);
        if (gen != refreshGen_) return;
        cameraInfos = std::move(found);
        break;
      }
      case TargetKind::None: break;
    }
    poster_->post([this, gen, entries = ListEntries(kind, names)] {
      {
        std::lock_guard lock(mu);
        if (gen != refreshGen_) return;  // a newer refresh owns the list and the button
      }
      targetSelect->clear();
      for (const auto& e : entries) targetSelect->addItem(q(e));
      targetSelect->setCurrentIndex(-1);
      targetSelect->update();
      refreshBusy_ = false;
      refreshBtn->setText(RefreshIdle);
      refreshBtn->update();
      // While a stream runs the target controls stay locked.
      refreshBtn->setEnabled(!locked_);
    });
  });
}

void AppState::lockControls() {
  locked_ = true;
  startBtn->setEnabled(false);
  stopBtn->setEnabled(true);
  modeGroup->setEnabled(false);
  targetSelect->setEnabled(false);
  refreshBtn->setEnabled(false);
  keyEntry->setEnabled(false);
  encoderCheck->setEnabled(false);
}

void AppState::unlockControls() {
  locked_ = false;
  startBtn->setEnabled(true);
  stopBtn->setEnabled(false);
  modeGroup->setEnabled(true);
  targetSelect->setEnabled(true);
  refreshBtn->setEnabled(!refreshBusy_);  // a running refresh keeps it busy
  keyEntry->setEnabled(true);
  encoderCheck->setEnabled(true);
}

void AppState::onStartClicked() {
  const std::string key = keyEntry->text().toStdString();
  const std::string mode = modeGroup->selected().toStdString();
  const std::string selected =
      targetSelect->currentIndex() < 0 ? std::string() : targetSelect->currentText().toStdString();
  const StartDecision d = DecideStart(key, mode, selected, [this](const std::string& name) {
    std::lock_guard lock(mu);
    return MonitorTarget(monitorInfos, name);
  });
  if (d.refusal) {
    showTempStatus(*d.refusal, kRefusalDuration);
    return;
  }

  cfg.StreamKey = key;
  {
    std::lock_guard lock(mu);
    currentKey = key;
  }
  (void)config::Save(cfg);
  clipboard::Copy(win, wrenfield::ViewURL(key));
  lockControls();

  std::string rtmpURL = wrenfield::RTMPURL(key);
  ffmpeg::StreamConfig streamCfg = MakeStreamConfig(key, d.target, encoderCheck->isChecked());
  std::uint64_t startGen, userGen;
  {
    std::lock_guard lock(startMu_);
    startGen = startGen_;
    userGen = userStopGen_;
    ++startsInFlight_;
  }
  tasks_.run([this, streamCfg = std::move(streamCfg), rtmpURL = std::move(rtmpURL), startGen, userGen] {
    platform::MaybeError err = streamMgr->Start(streamCfg, rtmpURL);
    std::unique_lock lock(startMu_);
    --startsInFlight_;
    const bool died = std::exchange(diedDuringStart_, false);
    if (err) {
      // A stop or quit during Start already put the controls right.
      if (userStopGen_ != userGen) return;
      poster_->post([this, msg = MsgStartFailedPrefix + err->message()] {
        showTempStatus(msg, kFailureDuration, /*holdAgainstStopped=*/true);
        unlockControls();
        notifyIfHidden(msg);
      });
      return;
    }
    if (startGen_ != startGen) return;  // stopped meanwhile: arm nothing
    auto sm = streamMgr;
    auto poster = poster_;
    reconnectMgr->Start(
        [sm] { (void)sm->Stop(); }, [sm, streamCfg, rtmpURL] { return sm->Start(streamCfg, rtmpURL); },
        [this, poster] { poster->post([this] { updateStatusUI(ffmpeg::StateReconnecting); }); });
    liveGen_ = startGen;
    if (!died) return;
    // The stream went live and died before the restart existed to recover it.
    const bool recovering = reconnectMgr->Recover();
    lock.unlock();
    poster_->post([this, startGen, recovering] { onStreamDropped(startGen, recovering); });
  });
  win->putAway();
}

void AppState::onStopClicked() {
  {
    std::lock_guard lock(startMu_);
    ++startGen_;
    ++userStopGen_;
  }
  reconnectMgr->Stop();
  (void)streamMgr->Stop();
  unlockControls();
  // A stream that had already died leaves nothing to report its stop, and
  // the line must not go on saying it is live or reconnecting.
  updateStatusUI(ffmpeg::StateStopped);
}

void AppState::listenStateChanges() {
  // The queue is never closed; the flag lets the owner end the listener.
  while (!listenerStop_.load()) {
    std::optional<ffmpeg::StateChange> change = streamMgr->StateCh().popFor(std::chrono::milliseconds(100));
    if (!change) continue;
    poster_->post([this, c = *change] { onStateChange(c); });
  }
}

void AppState::onStateChange(const ffmpeg::StateChange& change) {
  if (change.State == ffmpeg::StateStopped && change.Err && reconnectMgr->Recovering()) {
    // A failed attempt of a recovery that goes on: its next attempt or its
    // give-up decides what the controls do.
    updateStatusUI(ffmpeg::StateReconnecting);
    return;
  }
  updateStatusUI(change.State);
  if (change.State == ffmpeg::StateStopped && change.Err) {
    // A stream that died with an error also ends the periodic restart, as
    // the stop button does; otherwise it would come back behind idle controls.
    {
      std::lock_guard lock(startMu_);
      ++startGen_;
    }
    reconnectMgr->Stop();
    unlockControls();
  }
}

void AppState::onStreamDied() {
  std::unique_lock lock(startMu_);
  if (startsInFlight_ > 0) {
    diedDuringStart_ = true;  // the start task recovers once it has armed
    return;
  }
  // A stream the user stopped, or that already ended with an error, is not
  // brought back.
  if (!liveGen_ || *liveGen_ != startGen_) return;
  const std::uint64_t gen = startGen_;
  const bool recovering = reconnectMgr->Recover();
  lock.unlock();
  poster_->post([this, gen, recovering] { onStreamDropped(gen, recovering); });
}

void AppState::onStreamDropped(std::uint64_t gen, bool recovering) {
  {
    std::lock_guard lock(startMu_);
    if (gen != startGen_) return;  // stopped meanwhile: the stop's state holds
    if (!recovering) ++startGen_;
  }
  if (recovering) {
    updateStatusUI(ffmpeg::StateReconnecting);
    notifyIfHidden(MsgStreamDropped);
    return;
  }
  // No periodic restart runs (it is disabled) to bring the stream back.
  reconnectMgr->Stop();
  showTempStatus(MsgStreamLost, kFailureDuration, /*holdAgainstStopped=*/true);
  updateStatusUI(ffmpeg::StateStopped);  // the dot; the message stays
  unlockControls();
  notifyIfHidden(MsgStreamLost);
}

void AppState::onRecoveryGaveUp(std::uint64_t userGen, const std::string& err) {
  {
    std::lock_guard lock(startMu_);
    if (userGen != userStopGen_) return;  // the user's stop or quit wins
    ++startGen_;
  }
  reconnectMgr->Stop();
  (void)streamMgr->Stop();  // idle already after the failed attempt; makes sure
  const std::string msg = MsgRecoveryGaveUpPrefix + err;
  showTempStatus(msg, kFailureDuration, /*holdAgainstStopped=*/true);
  updateStatusUI(ffmpeg::StateStopped);  // the dot; the message stays
  unlockControls();
  notifyIfHidden(msg);
}

void AppState::notifyIfHidden(const std::string& msg) {
  if (tray == nullptr || win == nullptr) return;
  if (win->isVisible() && !win->isMinimized()) return;
  tray->showMessage("Wrenfield Share", q(msg), QSystemTrayIcon::Warning);
  if (notified) notified(q(msg));
}

void AppState::updateStatusUI(ffmpeg::State s) {
  {
    std::lock_guard lock(mu);
    currentState = s;
  }
  // The stopped report of a failed start must not cut its failure message
  // short; the message's end shows the state then current anyway.
  const bool keepMessage = tempActive_ && tempHoldsStopped_ && s == ffmpeg::StateStopped;
  if (!keepMessage) {
    tempActive_ = false;
    statusLabel->setText(q(ffmpeg::String(s)));
    statusLabel->update();
  }
  if (auto c = StatusColor(s)) statusDot->setColor(toQColor(*c));
  statusDot->update();
  notifyStatus();
}

void AppState::notifyStatus() {
  if (statusShown) statusShown(statusLabel->text(), statusDot->color());
}

void AppState::showTempStatus(const std::string& msg, std::chrono::milliseconds dur,
                              bool holdAgainstStopped) {
  const std::uint64_t seq = ++tempSeq_;
  tempActive_ = true;
  tempHoldsStopped_ = holdAgainstStopped;
  statusLabel->setText(q(msg));
  statusLabel->update();
  notifyStatus();
  QTimer::singleShot(dur, uiContext_.get(), [this, seq] {
    // A newer message owns the label and its own timer.
    if (seq != tempSeq_) return;
    tempActive_ = false;
    ffmpeg::State s;
    {
      std::lock_guard lock(mu);
      s = currentState;
    }
    statusLabel->setText(q(ffmpeg::String(s)));
    statusLabel->update();
    notifyStatus();
  });
}

}  // namespace app
