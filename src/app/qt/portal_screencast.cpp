#include "portal_screencast.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>
#include <QDBusUnixFileDescriptor>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

constexpr uint kMonitor = 1;
constexpr uint kWindow = 2;
constexpr uint kCursorEmbedded = 2;
constexpr uint kPersistUntilRevoked = 2;

// Start's "streams": a(ua{sv}), node id and its properties ("size": (ii)).
bool firstStream(const QVariant& v, std::uint32_t* node, int* width, int* height) {
  if (!v.canConvert<QDBusArgument>()) return false;
  const QDBusArgument arg = v.value<QDBusArgument>();
  bool found = false;
  arg.beginArray();
  while (!arg.atEnd()) {
    uint id = 0;
    QVariantMap props;
    arg.beginStructure();
    arg >> id >> props;
    arg.endStructure();
    if (found) continue;
    found = true;
    *node = id;
    const QVariant size = props.value(QStringLiteral("size"));
    if (size.canConvert<QDBusArgument>()) {
      const QDBusArgument s = size.value<QDBusArgument>();
      int w = 0, h = 0;
      s.beginStructure();
      s >> w >> h;
      s.endStructure();
      *width = w;
      *height = h;
    }
  }
  arg.endArray();
  return found;
}

// The bus's own errors that mean the portal did not answer: it is slow, or
// not up yet (a login), rather than refusing.
bool NoAnswer(const QString& name) {
  static const char* const kNames[] = {
      "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
      "org.freedesktop.DBus.Error.TimedOut",       "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.Disconnected",
      "org.freedesktop.DBus.Error.NoServer"};
  for (const char* n : kNames) {
    if (name == QLatin1String(n)) return true;
  }
  return name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
}

constexpr int kAskingAfterMs = 1000;

}  // namespace

// A session whose CreateSession was still unanswered when it was closed:
// closed as soon as the portal names it, so it does not stay open until the
// program ends. Deletes itself.
class LateSessionCloser : public QObject {
  Q_OBJECT
 public:
  explicit LateSessionCloser(const QString& request) : request_(request) {
    QDBusConnection::sessionBus().connect(kService, request_, kRequest, QStringLiteral("Response"), this,
                                          SLOT(onResponse(QDBusMessage)));
    // A portal that never answers leaves nothing to close.
    QTimer::singleShot(std::chrono::minutes(1), this, &QObject::deleteLater);
  }

 private slots:
  void onResponse(const QDBusMessage& m) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.disconnect(kService, request_, kRequest, QStringLiteral("Response"), this,
                   SLOT(onResponse(QDBusMessage)));
    const QVariantMap results = qdbus_cast<QVariantMap>(m.arguments().value(1));
    const QString session = results.value(QStringLiteral("session_handle")).toString();
    if (!session.isEmpty()) {
      bus.call(QDBusMessage::createMethodCall(kService, session, kSession, QStringLiteral("Close")),
               QDBus::NoBlock);
    }
    deleteLater();
  }

 private:
  QString request_;
};

ScreenCastPortal::ScreenCastPortal(QObject* parent) : QObject(parent) {}

QString ScreenCastPortal::nextToken(const char* what) {
  // Unique for the connection's life: a session still being closed keeps its
  // path in the portal's backend, and a new one must not collide with it.
  static std::atomic<std::uint32_t> counter{0};
  return QStringLiteral("wrenfield_%1%2").arg(QString::fromLatin1(what)).arg(++counter);
}

ScreenCastPortal::~ScreenCastPortal() { Close(); }

QString ScreenCastPortal::requestPath(const QString& token) const {
  // The portal's documented request path: the caller's unique name without
  // its colon, dots as underscores.
  QString sender = QDBusConnection::sessionBus().baseService().mid(1).replace('.', '_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

void ScreenCastPortal::call(const QString& method, const QList<QVariant>& args, const QString& token) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString path = requestPath(token);
  // Listening before the call, so a quick answer is never missed.
  bus.connect(kService, path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
  pendingRequest_ = path;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
  m.setArguments(args);
  // Never waited for: the UI thread goes on while the portal thinks.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(m, 10000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, path] {
    watcher->deleteLater();
    if (!watcher->isError() || pendingRequest_ != path) return;
    QDBusConnection::sessionBus().disconnect(kService, path, kRequest, QStringLiteral("Response"), this,
                                             SLOT(onResponse(QDBusMessage)));
    const bool late = NoAnswer(watcher->error().name());
    fail({false,
          (late ? "デスクトップポータルが応答しません: " : "デスクトップポータルが画面共有を拒否しました: ") +
              watcher->error().message().toStdString(),
          late, false});
  });
}

void ScreenCastPortal::Start(Source source, const std::string& restoreToken,
                             std::function<void(const Started*, const Failure*)> done) {
  done_ = std::move(done);
  source_ = source;
  restoreToken_ = restoreToken;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    fail({false, "D-Busのセッションがありません", false, false});
    return;
  }
  step_ = Step::Creating;
  // Which sources the portal offers decides what SelectSources asks for.
  QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kScreenCast << QStringLiteral("AvailableSourceTypes");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get, 10000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    if (step_ != Step::Creating) return;
    const QDBusPendingReply<QDBusVariant> reply = *watcher;
    if (reply.isError() && NoAnswer(reply.error().name())) {
      fail({false, "デスクトップポータルが応答しません: " + reply.error().message().toStdString(), true,
            false});
      return;
    }
    offered_ = reply.isError() ? kMonitor : reply.value().variant().toUInt();
    const QString token = nextToken("request");
    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("session_handle_token"), nextToken("session")}};
    call(QStringLiteral("CreateSession"), {options}, token);
  });
}

void ScreenCastPortal::onResponse(const QDBusMessage& m) {
  if (m.path() != pendingRequest_) return;
  QDBusConnection::sessionBus().disconnect(kService, pendingRequest_, kRequest, QStringLiteral("Response"), this,
                                           SLOT(onResponse(QDBusMessage)));
  const QList<QVariant> args = m.arguments();
  const uint response = args.value(0).toUInt();
  const QVariantMap results = qdbus_cast<QVariantMap>(args.value(1));
  if (response == 1) return fail({true, "画面共有がキャンセルされました", false, false});
  if (response != 0) {
    // Only a no after the token was offered may be the token's fault.
    const bool offered = (step_ == Step::Selecting || step_ == Step::Starting) && !restoreToken_.empty();
    return fail({false, "画面共有を開始できませんでした", false, offered});
  }

  QDBusConnection bus = QDBusConnection::sessionBus();
  switch (step_) {
    case Step::Creating: {
      sessionHandle_ = results.value(QStringLiteral("session_handle")).toString();
      if (sessionHandle_.isEmpty())
        return fail({false, "デスクトップポータルがセッションを返しませんでした", false, false});
      bus.connect(kService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                  SLOT(onSessionClosed(QDBusMessage)));
      // A window only where the portal offers windows.
      const uint type = source_ == Source::Window && (offered_ & kWindow) != 0 ? kWindow : kMonitor;
      const QString token = nextToken("request");
      QVariantMap options{{QStringLiteral("handle_token"), token},
                          {QStringLiteral("types"), type},
                          {QStringLiteral("multiple"), false},
                          {QStringLiteral("cursor_mode"), kCursorEmbedded},
                          {QStringLiteral("persist_mode"), kPersistUntilRevoked}};
      if (!restoreToken_.empty())
        options.insert(QStringLiteral("restore_token"), QString::fromStdString(restoreToken_));
      step_ = Step::Selecting;
      call(QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_)), options},
           token);
      return;
    }
    case Step::Selecting: {
      const QString token = nextToken("request");
      QVariantMap options{{QStringLiteral("handle_token"), token}};
      step_ = Step::Starting;
      call(QStringLiteral("Start"),
           {QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QString(), options}, token);
      QTimer::singleShot(kAskingAfterMs, this, [this, path = pendingRequest_] {
        if (step_ == Step::Starting && pendingRequest_ == path && onAsking) onAsking();
      });
      return;
    }
    case Step::Starting: {
      Started s;
      if (!firstStream(results.value(QStringLiteral("streams")), &s.node, &s.width, &s.height)) {
        return fail({false, "デスクトップポータルが画面を共有しませんでした", false, false});
      }
      s.restoreToken = results.value(QStringLiteral("restore_token")).toString().toStdString();
      step_ = Step::Started;
      auto done = std::move(done_);
      done_ = nullptr;
      if (done) done(&s, nullptr);
      return;
    }
    default: return;
  }
}

void ScreenCastPortal::OpenPipeWireRemote(std::function<void(int fd, const std::string& why)> done) {
  if (step_ != Step::Started) {
    QMetaObject::invokeMethod(
        this, [done = std::move(done)] { done(-1, "画面共有が開始されていません"); }, Qt::QueuedConnection);
    return;
  }
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
  m << QVariant::fromValue(QDBusObjectPath(sessionHandle_)) << QVariantMap();
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m, 10000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
    watcher->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
    if (reply.isError() || !reply.value().isValid()) {
      done(-1, "PipeWireへの接続を受け取れませんでした: " + reply.error().message().toStdString());
      return;
    }
    // The descriptor object closes its own copy; ours stays open, above
    // anything the process already holds.
    done(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3), std::string());
  });
}

void ScreenCastPortal::Close() {
  if (step_ == Step::Creating && !pendingRequest_.isEmpty()) {
    QDBusConnection::sessionBus().disconnect(kService, pendingRequest_, kRequest, QStringLiteral("Response"),
                                             this, SLOT(onResponse(QDBusMessage)));
    new LateSessionCloser(pendingRequest_);
    pendingRequest_.clear();
  }
  if (!sessionHandle_.isEmpty()) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.disconnect(kService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                   SLOT(onSessionClosed(QDBusMessage)));
    bus.call(QDBusMessage::createMethodCall(kService, sessionHandle_, kSession, QStringLiteral("Close")),
             QDBus::NoBlock);
    sessionHandle_.clear();
  }
  step_ = Step::Done;
}

void ScreenCastPortal::onSessionClosed(const QDBusMessage&) {
  sessionHandle_.clear();
  step_ = Step::Done;
  if (onClosed) onClosed();
}

void ScreenCastPortal::fail(Failure f) {
  // A failed call leaves no session to close later: nothing is pending.
  pendingRequest_.clear();
  step_ = Step::Done;
  Close();
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(nullptr, &f);
}

}  // namespace app

#include "portal_screencast.moc"
