// A stand-in for xdg-desktop-portal on a test's private session bus:
// fake_portal <ready-file> <version>|none [<script> <log-file>]
// owns org.freedesktop.portal.Desktop and answers the ScreenCast interface's
// version property with <version>, or, with "none", as a portal without a
// ScreenCast backend does. Writes <ready-file> once it owns the name; runs
// until killed.
//
// With a script it also plays the ScreenCast handshake (CreateSession,
// SelectSources, Start: a stream on node 42 and the restore token
// "new-token"), noting each call in <log-file> ("CreateSession",
// "SelectSources <token>|-", "Start", "Close <session>"). The script is a
// comma-separated list of:
//   ok                      nothing special
//   create-error=NAME       CreateSession fails with the D-Bus error NAME
//   refuse-token            SelectSources answers "failed" when offered a token
//   hold-create, hold-start the answer waits until org.example.FakePortal.Release
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <optional>

namespace {

struct Stream {
  uint node = 0;
  QVariantMap props;
};

}  // namespace

Q_DECLARE_METATYPE(Stream)

namespace {

QDBusArgument& operator<<(QDBusArgument& a, const Stream& s) {
  a.beginStructure();
  a << s.node << s.props;
  a.endStructure();
  return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, Stream& s) {
  a.beginStructure();
  a >> s.node >> s.props;
  a.endStructure();
  return a;
}

const QString kRoot = QStringLiteral("/org/freedesktop/portal/desktop");

class Portal : public QDBusVirtualObject {
 public:
  Portal(int version, QStringList script, QString log)
      : version_(version), script_(std::move(script)), log_(std::move(log)) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    const QList<QVariant> args = m.arguments();
    if (m.interface() == "org.freedesktop.DBus.Properties" && m.member() == "Get" && args.size() == 2 &&
        args[0].toString() == "org.freedesktop.portal.ScreenCast") {
      if (args[1].toString() == "version" && version_ >= 0) {
        bus.send(m.createReply(
            QVariant::fromValue(QDBusVariant(QVariant::fromValue(static_cast<uint>(version_))))));
        return true;
      }
      if (args[1].toString() == "AvailableSourceTypes" && !script_.isEmpty()) {
        bus.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(3u)))));
        return true;
      }
    }
    if (script_.isEmpty()) {
      bus.send(m.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs", "No such interface"));
      return true;
    }
    const QString sender = m.service().mid(1).replace('.', '_');
    if (m.interface() == "org.example.FakePortal" && m.member() == "Release") {
      bus.send(m.createReply());
      if (held_) bus.send(*held_);
      held_.reset();
      return true;
    }
    if (m.interface() == "org.freedesktop.portal.Session" && m.member() == "Close") {
      note("Close " + m.path());
      bus.send(m.createReply());
      return true;
    }
    if (m.interface() != "org.freedesktop.portal.ScreenCast") {
      bus.send(m.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", "No such method"));
      return true;
    }
    const QVariantMap options =
        qdbus_cast<QVariantMap>(args.value(m.member() == "Start" ? 2 : args.size() - 1));
    const QString request =
        kRoot + "/request/" + sender + "/" + options.value(QStringLiteral("handle_token")).toString();
    uint response = 0;
    QVariantMap results;
    bool hold = false;
    if (m.member() == "CreateSession") {
      note("CreateSession");
      for (const QString& w : script_) {
        if (w.startsWith("create-error=")) {
          bus.send(m.createErrorReply(w.mid(13), "scripted failure"));
          return true;
        }
      }
      results.insert("session_handle",
                     kRoot + "/session/" + sender + "/" + options.value("session_handle_token").toString());
      hold = script_.contains("hold-create");
    } else if (m.member() == "SelectSources") {
      const QString token = options.value("restore_token").toString();
      note("SelectSources " + (token.isEmpty() ? QStringLiteral("-") : token));
      if (!token.isEmpty() && script_.contains("refuse-token")) response = 2;
    } else if (m.member() == "Start") {
      note("Start");
      results.insert("streams", QVariant::fromValue(QList<Stream>{{42, {}}}));
      results.insert("restore_token", QStringLiteral("new-token"));
      hold = script_.contains("hold-start");
    } else {
      bus.send(m.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", "No such method"));
      return true;
    }
    bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QDBusMessage answer = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
    answer << response << results;
    if (hold) {
      held_ = answer;
    } else {
      bus.send(answer);
    }
    return true;
  }

 private:
  void note(const QString& line) {
    QFile f(log_);
    if (!f.open(QIODevice::Append)) return;
    f.write((line + "\n").toUtf8());
  }

  int version_;
  QStringList script_;
  QString log_;
  std::optional<QDBusMessage> held_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: fake_portal <ready-file> <version>|none [<script> <log-file>]\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<Stream>();
  qDBusRegisterMetaType<QList<Stream>>();
  const QString v = QString::fromLocal8Bit(argv[2]);
  QStringList script;
  QString log;
  if (argc == 5) {
    script = QString::fromLocal8Bit(argv[3]).split(',', Qt::SkipEmptyParts);
    log = QString::fromLocal8Bit(argv[4]);
  }
  Portal portal(v == "none" ? -1 : v.toInt(), script, log);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.registerVirtualObject(kRoot, &portal, QDBusConnection::SubPath) ||
      !bus.registerService("org.freedesktop.portal.Desktop")) {
    std::fprintf(stderr, "fake_portal: cannot serve on the session bus\n");
    return 1;
  }
  QFile ready(QString::fromLocal8Bit(argv[1]));
  if (!ready.open(QIODevice::WriteOnly)) return 1;
  ready.close();
  return app.exec();
}
