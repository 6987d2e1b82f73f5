// The portal handshake's replies, against a scripted portal on a private
// session bus (run under dbus-run-session): what is asked for, what a
// cancelled, refused or empty answer becomes, and the session closing.
#include <gtest/gtest.h>
#include <unistd.h>
#include <set>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "portal_screencast.h"
#include "portal_share.h"
#include "screencast/restore_token.h"

namespace {

using namespace std::chrono_literals;

struct Size {
  int w = 0, h = 0;
};
struct Stream {
  uint node = 0;
  QVariantMap props;
};

}  // namespace

Q_DECLARE_METATYPE(Size)
Q_DECLARE_METATYPE(Stream)

QDBusArgument& operator<<(QDBusArgument& a, const Size& s) {
  a.beginStructure();
  a << s.w << s.h;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Size& s) {
  a.beginStructure();
  a >> s.w >> s.h;
  a.endStructure();
  return a;
}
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

namespace {

const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// The portal: answers each request through its Response signal as the test
// scripts it, and remembers what it was asked.
class ScriptedPortal : public QDBusVirtualObject {
 public:
  explicit ScriptedPortal(QDBusConnection bus) : bus_(bus) {}

  uint sourceTypes = 1;
  std::map<QString, uint> responses;  // method -> response code (0 unless set)
  QList<Stream> streams{{42, {{QStringLiteral("size"), QVariant::fromValue(Size{1920, 1080})}}}};
  QString restoreToken = QStringLiteral("tok-new");
  std::map<QString, QVariantMap> asked;  // method -> options
  std::map<QString, int> calls;          // method -> how often
  bool refuseRestoring = false;          // a Start after sources chosen with a token fails
  std::map<QString, QString> errors;     // method ("Get": the source types) -> the D-Bus error it fails with
  std::set<QString> holding;             // methods whose answer waits for release()
  QString sessionPath;

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override {
    const auto args = m.arguments();
    if (m.interface() == "org.freedesktop.DBus.Properties" && args.value(1).toString() != "version" &&
        errors.count("Get") != 0) {
      bus_.send(m.createErrorReply(errors["Get"], QStringLiteral("scripted")));
      return true;
    }
    if (m.interface() == "org.freedesktop.DBus.Properties") {
      bus_.send(m.createReply(QVariant::fromValue(QDBusVariant(args.value(1).toString() == "version"
                                                                   ? QVariant::fromValue(4u)
                                                                   : QVariant::fromValue(sourceTypes)))));
      return true;
    }
    if (m.interface() == "org.freedesktop.portal.Session" && m.member() == "Close") {
      closedByCaller = true;
      closed.push_back(m.path());
      bus_.send(m.createReply());
      return true;
    }
    const QVariantMap options = qdbus_cast<QVariantMap>(args.last());
    asked[m.member()] = options;
    ++calls[m.member()];
    if (const auto e = errors.find(m.member()); e != errors.end()) {
      bus_.send(m.createErrorReply(e->second, QStringLiteral("scripted")));
      return true;
    }
    const QString sender = m.service().mid(1).replace('.', '_');
    const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                .arg(sender, options.value(QStringLiteral("handle_token")).toString());
    bus_.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QVariantMap results;
    if (m.member() == "CreateSession") {
      sessionPath = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                        .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
      results.insert(QStringLiteral("session_handle"), sessionPath);
    } else if (m.member() == "Start") {
      results.insert(QStringLiteral("streams"), QVariant::fromValue(streams));
      if (!restoreToken.isEmpty()) results.insert(QStringLiteral("restore_token"), restoreToken);
    }
    uint code = responses[m.member()];
    if (m.member() == "Start" && refuseRestoring && asked["SelectSources"].contains(QStringLiteral("restore_token")))
      code = 2;
    QDBusMessage response = QDBusMessage::createSignal(request, kRequest, QStringLiteral("Response"));
    response << code << results;
    if (holding.count(m.member()) != 0) {
      held.push_back(response);
    } else {
      bus_.send(response);
    }
    return true;
  }

  // The answers held back so far.
  void release() {
    for (const auto& r : held) bus_.send(r);
    held.clear();
  }

  void closeSession() {
    bus_.send(QDBusMessage::createSignal(sessionPath, QStringLiteral("org.freedesktop.portal.Session"),
                                         QStringLiteral("Closed"))
              << QVariantMap());
  }

  bool closedByCaller = false;
  std::vector<QString> closed;  // the sessions the caller closed
  std::vector<QDBusMessage> held;

 private:
  QDBusConnection bus_;
};

bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The remote the portal object hands out, its answer pumped for: the
// descriptor (closed here) or -1, and why.
std::pair<int, std::string> Remote(app::ScreenCastPortal& p) {
  std::optional<std::pair<int, std::string>> got;
  p.OpenPipeWireRemote([&](int fd, const std::string& why) { got = std::make_pair(fd, why); });
  if (!Pump([&] { return got.has_value(); })) return {-2, "no answer"};
  if (got->first >= 0) ::close(got->first);
  return *got;
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    name_ = QStringLiteral("portal%1").arg(++n);
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_));
    ASSERT_TRUE(bus_->isConnected()) << "run under dbus-run-session";
    portal_ = std::make_unique<ScriptedPortal>(*bus_);
    ASSERT_TRUE(bus_->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_.get(),
                                            QDBusConnection::SubPath));
    ASSERT_TRUE(bus_->registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  }
  void TearDown() override {
    bus_->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_->unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"), QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(name_);
    bus_.reset();
  }

  struct Outcome {
    std::optional<app::ScreenCastPortal::Started> started;
    std::optional<app::ScreenCastPortal::Failure> failed;
    int calls = 0;
  };
  void start(app::ScreenCastPortal& p, app::ScreenCastPortal::Source source, const std::string& token, Outcome& out) {
    p.Start(source, token, [&out](const app::ScreenCastPortal::Started* s, const app::ScreenCastPortal::Failure* f) {
      ++out.calls;
      if (s) out.started = *s;
      if (f) out.failed = *f;
    });
    ASSERT_TRUE(Pump([&] { return out.calls > 0; }));
    Pump([] { return false; }, 50ms);  // nothing more comes
    EXPECT_EQ(out.calls, 1);
  }

  QString name_;
  std::unique_ptr<QDBusConnection> bus_;
  std::unique_ptr<ScriptedPortal> portal_;
};

TEST_F(Handshake, AsksForAPersistentEmbeddedCursorMonitorAndTakesTheFirstStream) {
  portal_->streams.append(Stream{77, {}});
  app::ScreenCastPortal p;
  Outcome out;
  start(p, app::ScreenCastPortal::Source::Monitor, "tok-old", out);
  ASSERT_TRUE(out.started) << out.failed->why;
  EXPECT_EQ(out.started->node, 42u);
  EXPECT_EQ(out.started->width, 1920);
  EXPECT_EQ(out.started->height, 1080);
  EXPECT_EQ(out.started->restoreToken, "tok-new");
  const QVariantMap& sel = portal_->asked.at("SelectSources");
  EXPECT_EQ(sel.value("types").toUInt(), 1u);
  EXPECT_EQ(sel.value("multiple").toBool(), false);
  EXPECT_EQ(sel.value("cursor_mode").toUInt(), 2u);
  EXPECT_EQ(sel.value("persist_mode").toUInt(), 2u);
  EXPECT_EQ(sel.value("restore_token").toString(), "tok-old");
  EXPECT_TRUE(portal_->asked.count("Start"));
  p.Close();
  EXPECT_TRUE(Pump([&] { return portal_->closedByCaller; })) << "Close did not close the portal's session";
}

TEST_F(Handshake, AWindowIsAskedForOnlyWhereThePortalOffersWindows) {
  for (const uint offered : {1u, 3u}) {
    SCOPED_TRACE(offered);
    portal_->sourceTypes = offered;
    app::ScreenCastPortal p;
    Outcome out;
    start(p, app::ScreenCastPortal::Source::Window, "", out);
    ASSERT_TRUE(out.started);
    const QVariantMap& sel = portal_->asked.at("SelectSources");
    EXPECT_EQ(sel.value("types").toUInt(), offered == 3u ? 2u : 1u);
    EXPECT_FALSE(sel.contains("restore_token")) << "no token, none sent";
  }
}

TEST_F(Handshake, CancelledRefusedAndEmptyAnswersFailInWords) {
  struct Case {
    const char* why;
    std::function<void(ScriptedPortal&)> script;
    bool cancelled;
    std::string says;
  };
  const std::vector<Case> cases{
      {"the user cancels the picker", [](ScriptedPortal& s) { s.responses["Start"] = 1; }, true,
       "画面共有がキャンセルされました"},
      {"the portal refuses the session", [](ScriptedPortal& s) { s.responses["CreateSession"] = 2; }, false,
       "画面共有を開始できませんでした"},
      {"the portal refuses the sources", [](ScriptedPortal& s) { s.responses["SelectSources"] = 2; }, false,
       "画面共有を開始できませんでした"},
      {"no stream", [](ScriptedPortal& s) { s.streams.clear(); }, false, "画面を共有しませんでした"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    portal_->responses.clear();
    portal_->streams = {Stream{42, {}}};
    c.script(*portal_);
    app::ScreenCastPortal p;
    Outcome out;
    start(p, app::ScreenCastPortal::Source::Monitor, "", out);
    ASSERT_TRUE(out.failed);
    EXPECT_EQ(out.failed->cancelled, c.cancelled);
    EXPECT_NE(out.failed->why.find(c.says), std::string::npos) << out.failed->why;
    EXPECT_EQ(Remote(p).first, -1);
    EXPECT_FALSE(Remote(p).second.empty());
  }
}

TEST_F(Handshake, TheSessionClosedByThePortalIsTold) {
  app::ScreenCastPortal p;
  int closed = 0;
  p.onClosed = [&] { ++closed; };
  Outcome out;
  start(p, app::ScreenCastPortal::Source::Monitor, "", out);
  ASSERT_TRUE(out.started);
  portal_->closeSession();
  EXPECT_TRUE(Pump([&] { return closed > 0; }));
  EXPECT_EQ(Remote(p).first, -1) << "a closed session has no stream";
  Pump([] { return false; }, 50ms);
  EXPECT_EQ(closed, 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<Size>();
  qDBusRegisterMetaType<Stream>();
  qDBusRegisterMetaType<QList<Stream>>();
  return RUN_ALL_TESTS();
}

namespace {

// The share the program keeps for a stream, on the same scripted portal:
// the saved restore token is offered, the newest replaces it, a token the
// portal no longer honours is forgotten and asked without once, and a
// cancelled picker is not asked again.
class Share : public Handshake {
 protected:
  void SetUp() override {
    Handshake::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("wrenfield-share-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) oldConfig_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (oldConfig_) {
      ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    Handshake::TearDown();
  }

  session::ScreenShare::Opened open(app::PortalShare& share) {
    std::optional<session::ScreenShare::Opened> got;
    share.Open(session::ScreenShare::Source::Monitor, [&](const session::ScreenShare::Opened& o) { got = o; });
    EXPECT_FALSE(got) << "answered within Open";
    EXPECT_TRUE(Pump([&] { return got.has_value(); }));
    return got.value_or(session::ScreenShare::Opened{false, false, "no answer"});
  }

  std::filesystem::path dir_;
  std::optional<std::string> oldConfig_;
  QObject context_;
};

TEST_F(Share, TheSavedTokenIsOfferedAndTheNewestReplacesIt) {
  ASSERT_FALSE(screencast::SaveRestoreToken("tok-old"));
  app::PortalShare share(&context_);
  const auto o = open(share);
  ASSERT_TRUE(o.ok) << o.why;
  EXPECT_TRUE(share.IsOpen());
  EXPECT_EQ(portal_->asked.at("SelectSources").value("restore_token").toString(), "tok-old");
  EXPECT_EQ(screencast::LoadRestoreToken().value_or(""), "tok-new");
  share.Close();
  EXPECT_FALSE(share.IsOpen());
  EXPECT_TRUE(Pump([&] { return portal_->closedByCaller; })) << "Close did not close the portal's session";
}

TEST_F(Share, ATokenNoLongerHonouredIsForgottenAndTheSystemAsksOnce) {
  ASSERT_FALSE(screencast::SaveRestoreToken("tok-stale"));
  portal_->refuseRestoring = true;
  app::PortalShare share(&context_);
  const auto o = open(share);
  ASSERT_TRUE(o.ok) << o.why;
  EXPECT_EQ(portal_->calls["CreateSession"], 2);
  EXPECT_FALSE(portal_->asked.at("SelectSources").contains("restore_token"));
  EXPECT_EQ(screencast::LoadRestoreToken().value_or(""), "tok-new");

  // Refused without a token too: said, not asked a third time.
  ASSERT_FALSE(screencast::ForgetRestoreToken());
  portal_->responses["Start"] = 2;
  const auto refused = open(share);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.cancelled);
  EXPECT_EQ(portal_->calls["CreateSession"], 3);
  EXPECT_FALSE(share.IsOpen());
}

// The portal ends the session by itself: the share's trouble, said in words,
// once; after a Close nothing more is told.
TEST_F(Share, ASessionThePortalClosesIsTrouble) {
  app::PortalShare share(&context_);
  std::vector<session::ScreenShare::Trouble> told;
  share.onTrouble = [&](const session::ScreenShare::Trouble& t) { told.push_back(t); };
  ASSERT_TRUE(open(share).ok);
  portal_->closeSession();
  ASSERT_TRUE(Pump([&] { return !told.empty(); }));
  Pump([] { return false; }, 100ms);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].resized);
  EXPECT_EQ(told[0].why, "画面共有のセッションが終了しました");

  ASSERT_TRUE(open(share).ok);
  share.Close();
  portal_->closeSession();
  Pump([] { return false; }, 200ms);
  EXPECT_EQ(told.size(), 1u) << "trouble told for a share already closed";
}

TEST_F(Share, ACancelledPickerIsNotAskedAgain) {
  ASSERT_FALSE(screencast::SaveRestoreToken("tok-old"));
  portal_->responses["Start"] = 1;
  app::PortalShare share(&context_);
  const auto o = open(share);
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.cancelled);
  Pump([] { return false; }, 200ms);
  EXPECT_EQ(portal_->calls["CreateSession"], 1);
  EXPECT_EQ(screencast::LoadRestoreToken().value_or(""), "tok-old") << "a cancel is no reason to forget the token";
}

// Trouble that is not the token's fault keeps it: the next start restores
// the user's choice without asking.
TEST_F(Share, TroubleBeforeThePortalJudgedTheTokenKeepsIt) {
  struct Case {
    const char* why;
    QString method, error;
    bool noAnswer;
  };
  const std::vector<Case> cases{
      {"the sources' types do not come", "Get", "org.freedesktop.DBus.Error.NoReply", true},
      {"CreateSession fails", "CreateSession", "org.freedesktop.DBus.Error.Failed", false},
      {"CreateSession times out", "CreateSession", "org.freedesktop.DBus.Error.NoReply", true},
      {"the portal refuses the session", "CreateSession", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_FALSE(screencast::SaveRestoreToken("tok-old"));
    portal_->errors.clear();
    portal_->responses.clear();
    portal_->calls.clear();
    if (c.error.isEmpty()) {
      portal_->responses[c.method] = 2;
    } else {
      portal_->errors[c.method] = c.error;
    }
    app::PortalShare share(&context_);
    const auto o = open(share);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.cancelled);
    EXPECT_EQ(o.noAnswer, c.noAnswer) << o.why;
    EXPECT_LE(portal_->calls["CreateSession"], 1) << "asked again without the token";
    EXPECT_EQ(screencast::LoadRestoreToken().value_or(""), "tok-old");
  }
}

// Stop pressed while CreateSession's answer is still to come: the session
// the portal then names is closed, not left open until the program ends.
TEST_F(Share, AShareClosedBeforeThePortalNamedItsSessionClosesItOnceNamed) {
  portal_->holding.insert("CreateSession");
  app::PortalShare share(&context_);
  bool answered = false;
  share.Open(session::ScreenShare::Source::Monitor,
             [&](const session::ScreenShare::Opened&) { answered = true; });
  ASSERT_TRUE(Pump([&] { return !portal_->held.empty(); }));
  share.Close();
  portal_->release();
  ASSERT_TRUE(Pump([&] { return !portal_->closed.empty(); })) << "the late session stayed open";
  EXPECT_EQ(portal_->closed, std::vector<QString>{portal_->sessionPath});
  Pump([] { return false; }, 100ms);
  EXPECT_EQ(portal_->calls["SelectSources"], 0) << "nothing goes on with a closed share";
  EXPECT_FALSE(answered);
}

// The system's dialog waits for the user: told once Start has waited a
// moment, and a Close then ends the portal session, and the dialog with it.
TEST_F(Share, ADialogWaitingForTheUserIsToldAndAClosedShareEndsIt) {
  portal_->holding.insert("Start");
  app::PortalShare share(&context_);
  int asking = 0;
  share.onAsking = [&] { ++asking; };
  bool answered = false;
  share.Open(session::ScreenShare::Source::Monitor,
             [&](const session::ScreenShare::Opened&) { answered = true; });
  ASSERT_TRUE(Pump([&] { return asking > 0; }));
  Pump([] { return false; }, 100ms);
  EXPECT_EQ(asking, 1);
  EXPECT_FALSE(answered);
  share.Close();
  EXPECT_TRUE(Pump([&] { return !portal_->closed.empty(); }));
}

// Both sides of a hand-over meet here: each waits, bounded, until the other
// came too, so the next step of each runs while the other is at its own.
class Meeting {
 public:
  void meet(app::PortalShare::HandOver side) {
    std::unique_lock lock(mu_);
    came_.insert(side);
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return came_.size() == 2; });
  }
  bool cameFirst(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return !came_.empty(); });
  }
  std::size_t came() {
    std::lock_guard lock(mu_);
    return came_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<app::PortalShare::HandOver> came_;
};

// Threads that wait on each other forever cannot be unwound by a test: the
// run ends failed unless done() comes within the bound.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds bound, std::string what)
      : thread_([this, bound, what = std::move(what)] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, bound, [&] { return done_; })) return;
          std::fprintf(stderr, "FAILED: %s\n", what.c_str());
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~Watchdog() { done(); }
  void done() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

// Stop pressed while a launch waits for its remote: the UI thread's job
// answers the launch for the closed share just as the launch looks at the
// share. Neither may hold the lock the other is about to take.
TEST_F(Share, ALaunchAndTheJobAnsweringItForAClosedShareNeverWaitOnEachOther) {
  app::PortalShare share(&context_);
  ASSERT_TRUE(open(share).ok);
  Meeting meeting;
  app::PortalShare::handOverHook = [&](app::PortalShare::HandOver side) { meeting.meet(side); };
  struct Unhook {
    ~Unhook() { app::PortalShare::handOverHook = nullptr; }
  } unhook;
  Watchdog watchdog(30s, "a launch and the UI thread's job wait on each other's lock");

  std::atomic<bool> returned{false};
  ffmpeg::LaunchArgs args;
  std::thread launch([&] {
    args = share.ArgsFor(capture::Params{});
    returned = true;
  });
  // The job stays queued (no events run here) until the launch looks at the
  // share; the Stop comes before the job runs.
  EXPECT_TRUE(meeting.cameFirst(10s)) << "the launch never looked at the share";
  share.Close();
  EXPECT_TRUE(Pump([&] { return returned.load(); }, 20s));
  launch.join();
  watchdog.done();

  EXPECT_EQ(meeting.came(), 2u) << "the job did not answer the launch for the closed share";
  ASSERT_TRUE(args.Err);
  EXPECT_EQ(args.Err->message(), "画面共有のセッションが終了しました");
  EXPECT_FALSE(args.Input);
}

}  // namespace
