// The screen share's handshake with a scripted desktop portal on a private
// session bus (the test runs under dbus-run-session): which trouble costs
// the saved restore token, a stop before the portal named the session, and
// the system's dialog waiting for the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "fake_ffmpeg/fake_support.h"
#include "portal_share.h"
#include "screencast/restore_token.h"

namespace {

using namespace std::chrono_literals;
using session::ScreenShare;

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

class PortalShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    dir_ = fake::MakeTempDir("wrenfield-portal");
    config_.emplace("XDG_CONFIG_HOME", dir_.string());
  }

  void TearDown() override {
    StopPortal();
    config_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void StartPortal(const std::string& script) {
    const auto ready = dir_ / "ready";
    portal_.start(FAKE_PORTAL_BIN,
                  {QString::fromStdString(ready.string()), "5", QString::fromStdString(script),
                   QString::fromStdString((dir_ / "portal.log").string())});
    ASSERT_TRUE(portal_.waitForStarted(5000));
    ASSERT_TRUE(Pump([&] { return std::filesystem::exists(ready); })) << "the portal did not come up";
    share_ = std::make_unique<app::PortalShare>(&context_);
  }

  void StopPortal() {
    share_.reset();
    QCoreApplication::processEvents();
    if (portal_.state() != QProcess::NotRunning) {
      portal_.kill();
      portal_.waitForFinished(5000);
    }
    // The name is free again before the next portal takes it.
    Pump([] {
      return !QDBusConnection::sessionBus().interface()->isServiceRegistered(
          "org.freedesktop.portal.Desktop");
    });
    std::filesystem::remove(dir_ / "ready");
    std::filesystem::remove(dir_ / "portal.log");
  }

  std::string Log() const {
    std::ifstream in(dir_ / "portal.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Opens the share and waits for its answer.
  std::optional<ScreenShare::Opened> Open() {
    std::optional<ScreenShare::Opened> got;
    share_->Open(ScreenShare::Source::Monitor, [&](const ScreenShare::Opened& o) { got = o; });
    Pump([&] { return got.has_value(); });
    return got;
  }

  void Release() {
    QDBusMessage m =
        QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "org.example.FakePortal", "Release");
    QDBusConnection::sessionBus().call(m);
  }

  std::filesystem::path dir_;
  std::optional<fake::ScopedEnv> config_;
  QObject context_;
  QProcess portal_;
  std::unique_ptr<app::PortalShare> share_;
};

// Trouble that is not the token's fault keeps it: the next start restores
// the user's choice without asking.
TEST_F(PortalShareTest, TroubleBeforeThePortalJudgedTheTokenKeepsIt) {
  struct Case {
    const char* why;
    std::string script;
    bool noAnswer;
  };
  const std::vector<Case> cases{
      {"CreateSession fails", "create-error=org.freedesktop.DBus.Error.Failed", false},
      {"the portal does not answer", "create-error=org.freedesktop.DBus.Error.NoReply", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_FALSE(screencast::SaveRestoreToken("saved-token"));
    StartPortal(c.script);
    const auto got = Open();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->ok);
    EXPECT_FALSE(got->cancelled);
    EXPECT_EQ(got->noAnswer, c.noAnswer) << got->why;
    EXPECT_EQ(screencast::LoadRestoreToken(), std::optional<std::string>("saved-token"));
    EXPECT_FALSE(share_->IsOpen());
    StopPortal();
  }
}

// A portal that says no after the token was offered no longer honours it:
// asked once more without it (the system's picker then asks), and the new
// token replaces it.
TEST_F(PortalShareTest, ATokenThePortalRefusesIsForgottenAndTheShareAskedAgainWithoutIt) {
  ASSERT_FALSE(screencast::SaveRestoreToken("saved-token"));
  StartPortal("refuse-token");
  const auto got = Open();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok) << got->why;
  EXPECT_TRUE(share_->IsOpen());
  const std::string log = Log();
  const auto offered = log.find("SelectSources saved-token\n");
  ASSERT_NE(offered, std::string::npos) << log;
  EXPECT_NE(log.find("SelectSources -\n", offered), std::string::npos) << log;
  EXPECT_EQ(screencast::LoadRestoreToken(), std::optional<std::string>("new-token"));
}

// Stop pressed while CreateSession's answer is still to come: the session
// the portal then names is closed, not left open until the program ends.
TEST_F(PortalShareTest, AShareClosedBeforeThePortalNamedItsSessionClosesItOnceNamed) {
  StartPortal("hold-create");
  bool answered = false;
  share_->Open(ScreenShare::Source::Monitor, [&](const ScreenShare::Opened&) { answered = true; });
  ASSERT_TRUE(Pump([&] { return Log().find("CreateSession") != std::string::npos; }));
  share_->Close();
  Release();
  EXPECT_TRUE(Pump([&] {
    return Log().find("Close /org/freedesktop/portal/desktop/session/") != std::string::npos;
  })) << Log();
  EXPECT_EQ(Log().find("SelectSources"), std::string::npos) << "nothing goes on with a closed share";
  EXPECT_FALSE(answered);
}

// The system's dialog waits for the user: told once Start has waited a
// moment, and a close then ends the portal session (and its dialog).
TEST_F(PortalShareTest, ADialogWaitingForTheUserIsToldAndAClosedShareEndsIt) {
  StartPortal("hold-start");
  int asking = 0;
  share_->onAsking = [&] { ++asking; };
  bool answered = false;
  share_->Open(ScreenShare::Source::Monitor, [&](const ScreenShare::Opened&) { answered = true; });
  ASSERT_TRUE(Pump([&] { return asking > 0; })) << Log();
  EXPECT_EQ(asking, 1);
  EXPECT_FALSE(answered);
  share_->Close();
  EXPECT_TRUE(Pump([&] {
    return Log().find("Close /org/freedesktop/portal/desktop/session/") != std::string::npos;
  })) << Log();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
