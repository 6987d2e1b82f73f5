// A stand-in for xdg-desktop-portal on a test's private session bus:
// fake_portal <ready-file> <version>|none
// owns org.freedesktop.portal.Desktop and answers the ScreenCast interface's
// version property with <version>, or, with "none", as a portal without a
// ScreenCast backend does. Writes <ready-file> once it owns the name; runs
// until killed.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <cstdio>

namespace {

class Portal : public QDBusVirtualObject {
 public:
  explicit Portal(int version) : version_(version) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    const QList<QVariant> args = m.arguments();
    const bool getVersion = m.interface() == "org.freedesktop.DBus.Properties" && m.member() == "Get" &&
                            args.size() == 2 && args[0].toString() == "org.freedesktop.portal.ScreenCast" &&
                            args[1].toString() == "version";
    if (getVersion && version_ >= 0) {
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(static_cast<uint>(version_))))));
    } else {
      bus.send(m.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs", "No such interface"));
    }
    return true;
  }

 private:
  int version_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_portal <ready-file> <version>|none\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  const QString v = QString::fromLocal8Bit(argv[2]);
  Portal portal(v == "none" ? -1 : v.toInt());
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.registerVirtualObject("/org/freedesktop/portal/desktop", &portal) ||
      !bus.registerService("org.freedesktop.portal.Desktop")) {
    std::fprintf(stderr, "fake_portal: cannot serve on the session bus\n");
    return 1;
  }
  QFile ready(QString::fromLocal8Bit(argv[1]));
  if (!ready.open(QIODevice::WriteOnly)) return 1;
  ready.close();
  return app.exec();
}
