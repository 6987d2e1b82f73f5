// The window's decisions without a window.
#include <gtest/gtest.h>

#include "window_logic.h"

namespace {

using app::DecideStart;

winlist::MonitorInfo Mon(std::int64_t id, bool primary, std::int64_t x, std::int64_t y, std::int64_t w,
                         std::int64_t h) {
  winlist::MonitorInfo m;
  m.ID = id;
  m.IsPrimary = primary;
  m.X = x;
  m.Y = y;
  m.Width = w;
  m.Height = h;
  return m;
}

TEST(DecideStart, RefusalsAndTargets) {
  const std::vector<winlist::MonitorInfo> monitors{Mon(1, true, 0, 0, 1920, 1080), Mon(2, false, -1280, -200, 1280, 1024)};
  auto lookup = [&](const std::string& n) { return app::MonitorTarget(monitors, n); };
  struct Case {
    std::string key, mode, selected;
    std::optional<std::string> refusal;
    capture::Target target;
  };
  capture::Target desk;
  capture::Target win{capture::TargetWindow, "メモ帳", 0, 0, 0, 0};
  capture::Target cam{capture::TargetCamera, "USB Cam", 0, 0, 0, 0};
  capture::Target mon2{capture::TargetMonitor, "", -1280, -200, 1280, 1024};
  const std::vector<Case> cases{
      // The key is checked first, whatever the mode.
      {"", app::ModeWindow, "", app::MsgNoKey, {}},
      {"", app::ModeDesktop, "", app::MsgNoKey, {}},
      {"k", app::ModeWindow, "", app::MsgNoWindow, {}},
      {"k", app::ModeWindow, app::EntryRefreshPrompt, app::MsgNoWindow, {}},
      {"k", app::ModeWindow, app::EntryNoWindow, app::MsgNoWindow, {}},
      // Another mode's no-target entry is an ordinary title here.
      {"k", app::ModeWindow, app::EntryNoCamera, std::nullopt, {capture::TargetWindow, app::EntryNoCamera, 0, 0, 0, 0}},
      {"k", app::ModeWindow, "メモ帳", std::nullopt, win},
      {"k", app::ModeMonitor, "", app::MsgNoMonitor, {}},
      {"k", app::ModeMonitor, app::EntryNoMonitor, app::MsgNoMonitor, {}},
      {"k", app::ModeMonitor, "モニター3 (800x600)", app::MsgMonitorLookup, {}},
      {"k", app::ModeMonitor, "モニター2 (1280x1024)", std::nullopt, mon2},
      {"k", app::ModeCamera, app::EntryRefreshPrompt, app::MsgNoCamera, {}},
      {"k", app::ModeCamera, app::EntryNoCamera, app::MsgNoCamera, {}},
      {"k", app::ModeCamera, "USB Cam", std::nullopt, cam},
      // Desktop, no mode, or unknown text: the whole desktop, list ignored.
      {"k", app::ModeDesktop, "メモ帳", std::nullopt, desk},
      {"k", "", app::EntryRefreshPrompt, std::nullopt, desk},
      {" ", "全画面(結合)", "", std::nullopt, desk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.selected);
    const auto d = DecideStart(c.key, c.mode, c.selected, lookup);
    EXPECT_EQ(d.refusal, c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(d.target, c.target);
    }
  }
}

TEST(DecideStart, MonitorLookupOnlyForARealMonitorChoice) {
  int calls = 0;
  auto lookup = [&](const std::string&) -> std::optional<capture::Target> {
    ++calls;
    return std::nullopt;
  };
  DecideStart("", app::ModeMonitor, "x", lookup);
  DecideStart("k", app::ModeMonitor, app::EntryNoMonitor, lookup);
  DecideStart("k", app::ModeWindow, "x", lookup);
  EXPECT_EQ(calls, 0);
  DecideStart("k", app::ModeMonitor, "x", lookup);
  EXPECT_EQ(calls, 1);
}

TEST(MonitorTarget, FirstMatchInStoredOrder) {
  // Two monitors with the same label: the first one wins.
  const std::vector<winlist::MonitorInfo> m{Mon(2, false, 10, 20, 800, 600), Mon(2, false, 99, 99, 800, 600)};
  auto t = app::MonitorTarget(m, "モニター2 (800x600)");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->MonitorX, 10);
  EXPECT_FALSE(app::MonitorTarget({}, "メイン (800x600)"));
}

TEST(StreamConfig, FixedValues) {
  capture::Target t{capture::TargetCamera, "c", 0, 0, 0, 0};
  auto c = app::MakeStreamConfig("key", t, true);
  EXPECT_EQ(c.StreamKey, "key");
  EXPECT_EQ(c.FPS, 10);
  EXPECT_EQ(c.Width, 1920);
  EXPECT_EQ(c.Height, 1080);
  EXPECT_EQ(c.Bitrate, "1000k");
  EXPECT_EQ(c.Target, t);
  EXPECT_TRUE(c.UseNVENC);
  EXPECT_FALSE(app::MakeStreamConfig("key", t, false).UseNVENC);
}

TEST(StatusColor, FourStatesAndUnknown) {
  EXPECT_EQ(app::StatusColor(ffmpeg::StateStopped), (app::Rgba{128, 128, 128, 255}));
  EXPECT_EQ(app::StatusColor(ffmpeg::StateConnecting), (app::Rgba{255, 200, 0, 255}));
  EXPECT_EQ(app::StatusColor(ffmpeg::StateStreaming), (app::Rgba{0, 200, 80, 255}));
  EXPECT_EQ(app::StatusColor(ffmpeg::StateReconnecting), (app::Rgba{255, 140, 0, 255}));
  EXPECT_FALSE(app::StatusColor(static_cast<ffmpeg::State>(4)));
  EXPECT_FALSE(app::StatusColor(static_cast<ffmpeg::State>(-1)));
}

TEST(ListEntries, NamesOrTheModesNoTargetEntry) {
  EXPECT_EQ(app::ListEntries(app::TargetKind::Window, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(app::ListEntries(app::TargetKind::Window, {}), std::vector<std::string>{"（ウィンドウが見つかりません）"});
  EXPECT_EQ(app::ListEntries(app::TargetKind::Monitor, {}), std::vector<std::string>{"（モニターが見つかりません）"});
  EXPECT_EQ(app::ListEntries(app::TargetKind::Camera, {}), std::vector<std::string>{"（カメラが見つかりません）"});
  EXPECT_TRUE(app::ListEntries(app::TargetKind::None, {"a"}).empty());
}

}  // namespace
