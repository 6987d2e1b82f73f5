#pragma once
// The desktop portal's ScreenCast handshake over the D-Bus session bus:
// CreateSession, SelectSources (the cursor embedded, persist mode 2 with the
// last restore token), Start (the system's own picker asks, unless the token
// spares it), then a PipeWire remote for each consumer. The portal session
// lives as long as this object and the bus connection that made it. UI
// thread only.

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace app {

class ScreenCastPortal : public QObject {
  Q_OBJECT
 public:
  enum class Source { Monitor, Window };
  struct Started {
    std::uint32_t node = 0;      // the PipeWire node of the shared screen
    int width = 0, height = 0;   // its size, when the portal said
    std::string restoreToken;    // the newest token, empty when none was given
  };
  struct Failure {
    bool cancelled = false;     // the user closed the picker
    std::string why;            // in words
    bool noAnswer = false;      // the portal did not answer in time, or is not there (yet)
    bool tokenRefused = false;  // the portal answered no after the restore token was offered
  };

  explicit ScreenCastPortal(QObject* parent = nullptr);
  ~ScreenCastPortal() override;

  // Begins the handshake; `done` is called once, on the UI thread, with the
  // stream or why not. A window is asked for only where the portal offers
  // windows, else the monitor. Call once.
  void Start(Source source, const std::string& restoreToken,
             std::function<void(const Started*, const Failure*)> done);
  // Asks for a fresh PipeWire remote for the started stream's node (each
  // consumer gets its own); `done` comes once, on the UI thread, with the
  // descriptor (the caller's to close, above 2) or -1 and why. Never waits.
  void OpenPipeWireRemote(std::function<void(int fd, const std::string& why)> done);
  // Closes the portal session (Stop, quit). Repeatable.
  void Close();
  // Called once when the portal closes the session by itself.
  std::function<void()> onClosed;
  // Called once when Start has waited a moment: the system's dialog is up,
  // waiting for the user (a restore token answers at once).
  std::function<void()> onAsking;

 private slots:
  void onResponse(const QDBusMessage& m);
  void onSessionClosed(const QDBusMessage& m);

 private:
  static QString nextToken(const char* what);
  QString requestPath(const QString& token) const;
  void call(const QString& method, const QList<QVariant>& args, const QString& token);
  void fail(Failure f);

  enum class Step { Idle, Creating, Selecting, Starting, Started, Done } step_ = Step::Idle;
  Source source_ = Source::Monitor;
  std::string restoreToken_;
  unsigned offered_ = 1;  // AvailableSourceTypes
  QString sessionHandle_;
  QString pendingRequest_;
  std::function<void(const Started*, const Failure*)> done_;
};

}  // namespace app
