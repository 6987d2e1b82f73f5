#include "app_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "clipboard.h"
#include "ffmpeg/locate.h"
#include "platform/session_type.h"
#include "portal_probe.h"
#include "sound/sound.h"
#include "tray_watch.h"
#include "widgets.h"
#include "wrenfield/wrenfield.h"

static void initResources() { Q_INIT_RESOURCE(resources); }

namespace app {

using namespace ::session;

void LoadResources() { initResources(); }

QIcon AppIcon() {
  // Read as PNG and nothing else: left to guess, the reader loads every image
  // plugin (GIF, ICO, JPEG) at start-up to ask each whether it knows the file.
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QImageReader reader(QString(":/icon-%1.png").arg(size), "png");
    reader.setAutoDetectImageFormat(false);
    icon.addPixmap(QPixmap::fromImage(reader.read()));
  }
  return icon;
}

namespace {

using namespace std::chrono_literals;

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
// A notice that asks the user to act: amber, apart from the status row.
const char* const kNoticeStyle =
    "QLabel { background-color: #fff4ce; color: #4d3800; border: 1px solid #e3b341; border-radius: 4px;"
    " padding: 6px 8px; }";

}  // namespace

void QtLoop::Post(Job job) {
  std::lock_guard lock(mu_);
  if (context_ == nullptr) return;
  // Queued to the context object: if it is deleted first, the job is dropped.
  QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
}

session::Loop::TimerId QtLoop::After(std::chrono::milliseconds delay, Job job) {
  const TimerId id = ++nextId_;
  auto* t = new QTimer(context_);
  t->setSingleShot(true);
  QObject::connect(t, &QTimer::timeout, t, [this, id, t, job = std::move(job)] {
    timers_.erase(id);
    t->deleteLater();
    job();
  });
  timers_[id] = t;
  t->start(delay);
  return id;
}

void QtLoop::Cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

void QtLoop::detach() {
  std::lock_guard lock(mu_);
  context_ = nullptr;
}

void MainWindow::putAway() {
  if (hasTray_ && hasTray_()) {
    hide();
  } else {
    showMinimized();
  }
}

void MainWindow::closeEvent(QCloseEvent* e) {
  e->ignore();
  putAway();
}

void MainWindow::keyPressEvent(QKeyEvent* e) {
  // Esc puts the window away, like closing it.
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
    putAway();
    return;
  }
  QWidget::keyPressEvent(e);
}

namespace {

std::optional<std::chrono::milliseconds> millisecondsFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::int64_t ms = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, ms);
  if (ec != std::errc() || p != end) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::optional<std::chrono::nanoseconds> RestartIntervalOverride() {
  return millisecondsFromEnv("WRENFIELD_RESTART_INTERVAL_MS");
}

std::optional<std::chrono::milliseconds> RetryWaitOverride() {
  auto ms = millisecondsFromEnv("WRENFIELD_RETRY_WAIT_MS");
  if (ms && ms->count() <= 0) return std::nullopt;
  return ms;
}

AppState::AppState(QApplication* app, AppDeps deps)
    : uiApp(app),
      streamMgr(std::move(deps.streamMgr)),
      reconnectMgr(std::move(deps.reconnectMgr)),
      uiContext_(std::make_unique<QObject>()),
      loop_(uiContext_.get()) {
  loadedCfg_ = config::Load();
  if (const char* path = std::getenv("WRENFIELD_STATUS_LOG"); path != nullptr && *path != '\0') {
    trace_ = std::make_unique<std::ofstream>(path, std::ios::app);
  }
  trayAvailable_ = deps.trayAvailable;
  session::Deps sd;
  sd.streamMgr = streamMgr;
  sd.reconnectMgr = reconnectMgr;
  sd.delivery = [sm = streamMgr] { return sm->Delivery(); };
  sd.targets = std::move(deps.targets);
  sd.waylandSession = deps.waylandSession.value_or(platform::WaylandSession());
  sd.probeScreenCast = deps.probeScreenCast;
  sd.screenShare = std::move(deps.screenShare);
  sd.sound = sound::LoadChoice();
  sd.microphones =
      deps.microphones ? deps.microphones : [] { return sound::ListMicrophones(ffmpeg::FFmpegPath()); };
  if (!sd.probeScreenCast) {
    sd.probeScreenCast = [context = uiContext_.get()](std::function<void(session::ScreenCastProbe)> done) {
      ProbeScreenCast(context, std::chrono::seconds(10), std::move(done));
    };
  }
  if (const auto wait = RetryWaitOverride()) {
    sd.retryWait = *wait;
    sd.retrySpread = 0;
  }
  session_ = std::make_unique<session::Session>(*this, loop_, std::move(sd), loadedCfg_);
}

AppState::~AppState() {
  // The session first: it ends its listener and tasks, and nothing it
  // posted runs afterwards.
  session_.reset();
  loop_.detach();
  // The icon and the window go at once.
  delete tray;
  tray = nullptr;
  delete trayMenu;
  trayMenu = nullptr;
  delete win;
  win = nullptr;
  uiContext_.reset();
}

void AppState::build(const QIcon& icon) {
  buildWindow(icon);
  setupTray(icon);
}

void AppState::buildWindow(const QIcon& icon) {
  createWindow(icon);
  QWidget* content = buildUI();
  auto* holder = new QVBoxLayout(win);
  holder->setContentsMargins(0, 0, 0, 0);
  holder->addWidget(content);

  // 440x400, or more if the content (with the target row, the microphones
  // and the FFmpeg notice shown) needs it.
  targetRow->setVisible(true);
  ffmpegNotice->setVisible(true);
  micSelect->setVisible(true);
  const QSize needed = holder->totalMinimumSize();
  targetRow->setVisible(false);
  ffmpegNotice->setVisible(false);
  micSelect->setVisible(false);
  win->setFixedSize(QSize(440, 400).expandedTo(needed));

  session_->Begin();
  begun_ = true;
  // The mode selected while building, now that the status row exists.
  onModeChanged(modeGroup->selected().toStdString());
}

void AppState::createWindow(const QIcon& icon) {
  win = new MainWindow;
  win->setWindowTitle("Wrenfield Share");
  win->setWindowIcon(icon);
  win->resize(440, 400);
}

QWidget* AppState::buildUI() {
  auto* root = new QWidget;  // the padded container: the style's standard inset
  auto* box = new QVBoxLayout(root);

  // Shown while no FFmpeg is found. Selectable: it holds a command to copy.
  ffmpegNotice = new QLabel;
  ffmpegNotice->setTextFormat(Qt::PlainText);
  ffmpegNotice->setWordWrap(true);
  ffmpegNotice->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ffmpegNotice->setStyleSheet(kNoticeStyle);
  ffmpegNotice->setText(session::MsgFFmpegMissing);  // sizes the row the window makes room for
  ffmpegNotice->hide();
  box->addWidget(ffmpegNotice);

  // 1. Key row.
  auto* keyRow = new QHBoxLayout;
  keyRow->addWidget(boldLabel("ストリームキー:"));
  keyEntry = new QLineEdit;
  keyEntry->setPlaceholderText("例: world-dev-abc123");
  keyEntry->setText(q(loadedCfg_.StreamKey));
  // Attached after the loaded key went in, so loading does not count as an edit.
  QObject::connect(keyEntry, &QLineEdit::textChanged, uiContext_.get(),
                   [this](const QString& t) { session_->KeyChanged(t.toStdString()); });
  keyRow->addWidget(keyEntry, 1);
  box->addLayout(keyRow);
  // Enter after typing the key starts, as the start button would.
  QObject::connect(keyEntry, &QLineEdit::returnPressed, uiContext_.get(), [this] {
    if (startBtn->isEnabled()) startBtn->click();
  });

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
    wantedTarget_.clear();  // a mode chosen since replaces the resumed one
    // The session hears of a mode only once it has begun: what it says about
    // one (a warning in a Wayland session) goes to widgets made after this row.
    if (begun_) onModeChanged(label.toStdString());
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
  // The user's own pick replaces a resumed stream's target.
  QObject::connect(targetSelect, &QComboBox::activated, uiContext_.get(), [this] { wantedTarget_.clear(); });
  targetLayout->addWidget(targetSelect, 1);
  refreshBtn = new QPushButton(RefreshIdle);
  QObject::connect(refreshBtn, &QPushButton::clicked, uiContext_.get(), [this] { refreshTargetList(); });
  targetLayout->addWidget(refreshBtn);
  targetRow->hide();
  captureSection->addWidget(targetRow);

  // The sound row: a list rather than four buttons, which the width cannot hold.
  auto* soundRow = new QHBoxLayout;
  soundRow->addWidget(new QLabel(QString::fromUtf8(sound::RowLabel) + ":"));
  soundSelect = new QComboBox;
  for (const auto& label : sound::Labels()) soundSelect->addItem(q(label));
  soundRow->addWidget(soundSelect, 1);
  captureSection->addLayout(soundRow);
  micSelect = new QComboBox;
  micSelect->setPlaceholderText(sound::EntryNoMic);
  micSelect->hide();
  captureSection->addWidget(micSelect);
  for (QComboBox* c : {soundSelect, micSelect}) {
    QObject::connect(c, &QComboBox::activated, uiContext_.get(), [this] { onSoundChanged(); });
  }
  box->addLayout(captureSection);
  // Told to the session by buildWindow, once every widget exists.
  modeGroup->setSelected(ModeDesktop);

  // 5.
  box->addWidget(separator());

  // 6. URL section.
  auto* urlSection = new QVBoxLayout;
  urlSection->addWidget(new QLabel("配信URL:"));
  urlLabel = new WrapAnywhereLabel;
  urlLabel->setTextFormat(Qt::PlainText);
  urlSection->addWidget(urlLabel);
  copyBtn = new QPushButton(session::CopyIdle);
  QObject::connect(copyBtn, &QPushButton::clicked, uiContext_.get(),
                   [this] { session_->CopyPressed(keyEntry->text().toStdString()); });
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
  statusLabel->setTextFormat(Qt::PlainText);  // errors quote titles and names from outside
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
  // The tray's 終了, in the window where no tray shows (GNOME): closing the
  // window only minimises it there.
  quitBtn = new QPushButton("終了");
  quitBtn->setVisible(false);
  QObject::connect(quitBtn, &QPushButton::clicked, uiContext_.get(), [this] { shutdown(); });
  box->addWidget(quitBtn, 0, Qt::AlignRight);

  // Enter presses the focused button, as Space does (outside a dialog Qt
  // leaves Enter to the default button, and a window has none).
  for (QPushButton* b : {refreshBtn, copyBtn, startBtn, stopBtn, quitBtn}) b->setAutoDefault(true);

  box->addStretch(1);
  return root;
}

void AppState::shutdown() {
  if (shuttingDown_) return;  // a repeated quit while the first one works
  shuttingDown_ = true;
  session_->Shutdown();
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
  session_->ModeChanged(label);
  // Let the window's layout take the row's visibility into account.
  if (win != nullptr && win->layout() != nullptr) win->layout()->activate();
}

void AppState::refreshTargetList() { session_->RefreshPressed(modeGroup->selected().toStdString()); }

session::StartInput AppState::currentInput() const {
  session::StartInput in;
  in.key = keyEntry->text().toStdString();
  in.mode = modeGroup->selected().toStdString();
  in.selectedTarget =
      targetSelect->currentIndex() < 0 ? std::string() : targetSelect->currentText().toStdString();
  in.useNVENC = encoderCheck->isChecked();
  return in;
}

void AppState::onStartClicked() { session_->StartPressed(currentInput()); }

void AppState::onStopClicked() { session_->StopPressed(); }

void AppState::ShowStatus(const std::string& text, std::optional<session::Rgba> dot) {
  statusLabel->setText(q(text));
  if (dot) statusDot->setColor(toQColor(*dot));
  statusDot->update();
  showTrayless();
  notifyStatus();
}

void AppState::showTrayless() {
  if (win == nullptr || session_ == nullptr) return;
  // Without a tray, the task bar or the overview is where a stream put
  // away shows: the window's title says that it streams, and what.
  const bool trayless = !HasTray();
  QString title = QStringLiteral("Wrenfield Share");
  if (session_->Locked() && trayless) {
    const QString what =
        modeGroup->selected().isEmpty() ? QString::fromUtf8(session::ModeDesktop) : modeGroup->selected();
    title = statusLabel->text() + QStringLiteral(" · ") + what + QStringLiteral(" — ") + title;
  }
  if (win->windowTitle() != title) win->setWindowTitle(title);
  // Closing only minimises there: 終了 is always in the window.
  if (quitBtn != nullptr && quitBtn->isVisibleTo(win) != trayless) quitBtn->setVisible(trayless);
}

void AppState::ShowControls(bool locked, bool refreshBusy) {
  startBtn->setEnabled(!locked);
  stopBtn->setEnabled(locked);
  modeGroup->setEnabled(!locked);
  targetSelect->setEnabled(!locked);
  keyEntry->setEnabled(!locked);
  encoderCheck->setEnabled(!locked);
  soundSelect->setEnabled(!locked);
  micSelect->setEnabled(!locked);
  refreshBtn->setText(refreshBusy ? session::RefreshBusy : session::RefreshIdle);
  refreshBtn->setEnabled(!locked && !refreshBusy);
  showTrayless();
}

void AppState::ShowTargetRow(bool visible) { targetRow->setVisible(visible); }

void AppState::ShowSound(const std::string& sourceLabel, const std::vector<std::string>& micEntries,
                         const std::string& selectedMic, bool micVisible) {
  soundSelect->setCurrentText(q(sourceLabel));
  micSelect->clear();
  for (const auto& e : micEntries) micSelect->addItem(q(e));
  const auto at = std::find(micEntries.begin(), micEntries.end(), selectedMic);
  micSelect->setCurrentIndex(
      selectedMic.empty() || at == micEntries.end() ? -1 : static_cast<int>(at - micEntries.begin()));
  micSelect->setVisible(micVisible);
}

void AppState::onSoundChanged() {
  session_->SoundChanged(
      soundSelect->currentText().toStdString(),
      micSelect->currentIndex() < 0 ? std::string() : micSelect->currentText().toStdString());
}

void AppState::ShowTargets(const std::vector<std::string>& entries) {
  targetSelect->clear();
  for (const auto& e : entries) targetSelect->addItem(q(e));
  // A resumed stream's target, once a list has it (a window opened after the
  // login shows up at a later refresh); otherwise none chosen.
  const auto wanted =
      wantedTarget_.empty() ? entries.end() : std::find(entries.begin(), entries.end(), wantedTarget_);
  targetSelect->setCurrentIndex(wanted == entries.end() ? -1 : static_cast<int>(wanted - entries.begin()));
  // The system's picker chooses: its one entry stands chosen.
  if (entries == std::vector<std::string>{session::EntrySystemAsks}) targetSelect->setCurrentIndex(0);
  if (wanted != entries.end()) wantedTarget_.clear();
}

void AppState::ShowURL(const std::string& text) { urlLabel->setText(q(text)); }

void AppState::ShowCopyLabel(const std::string& text) { copyBtn->setText(q(text)); }

void AppState::CopyToClipboard(const std::string& text) { clipboard::Copy(win, text); }

void AppState::PutAway() { win->putAway(); }

bool AppState::WindowSeen() { return win != nullptr && win->isVisible() && !win->isMinimized(); }

void AppState::Notify(const std::string& text) {
  if (tray == nullptr) return;
  tray->showMessage(session::AppName, q(text), QSystemTrayIcon::Warning);
  if (notified) notified(q(text));
  traceLine("notify", text);
}

void AppState::ShowTooltip(const std::string& text) {
  if (tray != nullptr) tray->setToolTip(q(text));
}

void AppState::ShowFFmpegMissing(const std::string& notice) {
  ffmpegNotice->setText(q(notice));
  ffmpegNotice->setVisible(!notice.empty());
  if (win != nullptr && win->layout() != nullptr) win->layout()->activate();
  traceLine("ffmpeg", notice);
}

void AppState::notifyStatus() {
  if (statusShown) statusShown(statusLabel->text(), statusDot->color());
  traceLine("status", statusLabel->text().toStdString());
}

void AppState::traceLine(const char* what, const std::string& text) {
  if (!trace_) return;
  *trace_ << what << '\t' << text << '\n';
  trace_->flush();
}

}  // namespace app
