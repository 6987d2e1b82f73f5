#include "portal_probe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QString>

namespace app {

namespace {

session::ScreenCastProbe fromError(const QString& name) {
  using session::ScreenCast;
  // The bus could neither find nor start a portal.
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name.startsWith("org.freedesktop.DBus.Error.Spawn.")) {
    return {ScreenCast::NoPortal, 0};
  }
  if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut") {
    return {ScreenCast::NoAnswer, 0};
  }
  if (name == "org.freedesktop.DBus.Error.Disconnected" || name == "org.freedesktop.DBus.Error.NoServer") {
    return {ScreenCast::NoBus, 0};
  }
  // A portal without the interface answers "no such interface" or "no such
  // property", depending on its version.
  return {ScreenCast::NoInterface, 0};
}

}  // namespace

void ProbeScreenCast(QObject* context, std::chrono::milliseconds timeout,
                     std::function<void(session::ScreenCastProbe)> done) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    done({session::ScreenCast::NoBus, 0});
    return;
  }
  QDBusMessage get = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.portal.ScreenCast") << QStringLiteral("version");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get, static_cast<int>(timeout.count())), context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [watcher, done = std::move(done)] {
                     watcher->deleteLater();
                     QDBusPendingReply<QDBusVariant> reply = *watcher;
                     if (reply.isError()) {
                       done(fromError(reply.error().name()));
                       return;
                     }
                     bool ok = false;
                     const uint version = reply.value().variant().toUInt(&ok);
                     if (!ok) {
                       done({session::ScreenCast::NoInterface, 0});
                     } else if (version < session::MinScreenCastVersion) {
                       done({session::ScreenCast::TooOld, version});
                     } else {
                       done({session::ScreenCast::Offered, version});
                     }
                   });
}

}  // namespace app
