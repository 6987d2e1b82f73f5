// The window's decisions without a window.
#include <gtest/gtest.h>

#include "session/decisions.h"

namespace {

using session::DecideStart;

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
  const std::vector<winlist::MonitorInfo> monitors{Mon(1, true, 0, 0, 1920, 1080),
                                                   Mon(2, false, -1280, -200, 1280, 1024)};
  auto lookup = [&](const std::string& n) { return session::MonitorTarget(monitors, n); };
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
      {"", session::ModeWindow, "", session::MsgNoKey, {}},
      {"", session::ModeDesktop, "", session::MsgNoKey, {}},
      {"k", session::ModeWindow, "", session::MsgNoWindow, {}},
      {"k", session::ModeWindow, session::EntryRefreshPrompt, session::MsgNoWindow, {}},
      {"k", session::ModeWindow, session::EntryNoWindow, session::MsgNoWindow, {}},
      // Another mode's no-target entry is an ordinary title here.
      {"k",
       session::ModeWindow,
       session::EntryNoCamera,
       std::nullopt,
       {capture::TargetWindow, session::EntryNoCamera, 0, 0, 0, 0}},
      {"k", session::ModeWindow, "メモ帳", std::nullopt, win},
      {"k", session::ModeMonitor, "", session::MsgNoMonitor, {}},
      {"k", session::ModeMonitor, session::EntryNoMonitor, session::MsgNoMonitor, {}},
      {"k", session::ModeMonitor, "モニター3 (800x600)", session::MsgMonitorLookup, {}},
      {"k", session::ModeMonitor, "モニター2 (1280x1024)", std::nullopt, mon2},
      {"k", session::ModeCamera, session::EntryRefreshPrompt, session::MsgNoCamera, {}},
      {"k", session::ModeCamera, session::EntryNoCamera, session::MsgNoCamera, {}},
      {"k", session::ModeCamera, "USB Cam", std::nullopt, cam},
      // Desktop, no mode, or unknown text: the whole desktop, list ignored.
      {"k", session::ModeDesktop, "メモ帳", std::nullopt, desk},
      {"k", "", session::EntryRefreshPrompt, std::nullopt, desk},
      {"k", "全画面(結合)", "", std::nullopt, desk},
      // A key that would change the address is refused before the target.
      {"abc/def", session::ModeWindow, "", session::MsgBadKey, {}},
      // So is one FFmpeg would publish under another name.
      {"abc.flv", session::ModeWindow, "", session::MsgKeyRenamed, {}},
      {"abc.FLV", session::ModeDesktop, "", std::nullopt, desk},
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

TEST(StreamKey, TrimmedAndCheckedForAddressCharacters) {
  struct Case {
    std::string typed, trimmed;
    bool changesAddress;
  };
  const std::vector<Case> cases{
      {"world-dev-abc123", "world-dev-abc123", false},
      {"A.b_C-9", "A.b_C-9", false},
      {"  key \n", "key", false},
      {"\tkey\r\n", "key", false},
      {"\u3000key\u3000", "key", false},  // ideographic spaces from Japanese input
      {"   ", "", false},
      {"", "", false},
      {"日本語キー", "日本語キー", false},
      {"abc/def", "abc/def", true},
      {"abc?x=1", "abc?x=1", true},
      {"abc#frag", "abc#frag", true},
      {"a%2Fb", "a%2Fb", true},
      {"a\\b", "a\\b", true},
      {"two words", "two words", true},
      {"a\u3000b", "a\u3000b", true},
      {"a\tb", "a\tb", true},
      {std::string("a\x01b"), std::string("a\x01b"), true},
      {"a\x7f", "a\x7f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string t = session::TrimKey(c.typed);
    EXPECT_EQ(t, c.trimmed);
    EXPECT_EQ(session::KeyChangesAddress(t), c.changesAddress);
  }
}

// What nginx-rtmp reported publishing for each key FFmpeg 5.1 was given as
// rtmp://127.0.0.1/live/<key>.
TEST(StreamKey, EndingsFFmpegRenamesAreFound) {
  struct Case {
    std::string key;
    bool renamed;  // then what it was published as
  };
  const std::vector<Case> cases{
      {"abc.flv", true},    // "abc"
      {"x.flv.flv", true},  // "x.flv"
      {".flv", true},       // ""
      {"a:b.flv", true},    // "a:b"
      {"abc.mp4", true},    // "mp4:abc.mp4"
      {"abc.f4v", true},    // "mp4:abc.f4v"
      // The rest as typed: FFmpeg compares in exact case, and a name holding
      // ":" gets no prefix.
      {"abc.FLV", false},
      {"abc.Flv", false},
      {"abc.MP4", false},
      {"abc.F4V", false},
      {"a:b.mp4", false},
      {"mp4:abc", false},
      {"abc.mov", false},
      {"abc.m4v", false},
      {"abc.mp3", false},
      {"abc.flv2", false},
      {"A.flv.", false},
      {"abcflv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(session::KeyRenamedByFFmpeg(c.key), c.renamed);
  }
}

TEST(DecideStart, MonitorLookupOnlyForARealMonitorChoice) {
  int calls = 0;
  auto lookup = [&](const std::string&) -> std::optional<capture::Target> {
    ++calls;
    return std::nullopt;
  };
  DecideStart("", session::ModeMonitor, "x", lookup);
  DecideStart("k", session::ModeMonitor, session::EntryNoMonitor, lookup);
  DecideStart("k", session::ModeWindow, "x", lookup);
  EXPECT_EQ(calls, 0);
  DecideStart("k", session::ModeMonitor, "x", lookup);
  EXPECT_EQ(calls, 1);
}

TEST(MonitorTarget, FirstMatchInStoredOrder) {
  // Two monitors with the same label: the first one wins.
  const std::vector<winlist::MonitorInfo> m{Mon(2, false, 10, 20, 800, 600), Mon(2, false, 99, 99, 800, 600)};
  auto t = session::MonitorTarget(m, "モニター2 (800x600)");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->MonitorX, 10);
  EXPECT_FALSE(session::MonitorTarget({}, "メイン (800x600)"));
}

TEST(StreamConfig, FixedValues) {
  capture::Target t{capture::TargetCamera, "c", 0, 0, 0, 0};
  auto c = session::MakeStreamConfig("key", t, true);
  EXPECT_EQ(c.StreamKey, "key");
  EXPECT_EQ(c.FPS, 10);
  EXPECT_EQ(c.Width, 1920);
  EXPECT_EQ(c.Height, 1080);
  EXPECT_EQ(c.Bitrate, "1000k");
  EXPECT_EQ(c.Target, t);
  EXPECT_TRUE(c.UseNVENC);
  EXPECT_FALSE(session::MakeStreamConfig("key", t, false).UseNVENC);
}

TEST(StatusColor, FourStatesAndUnknown) {
  EXPECT_EQ(session::StatusColor(ffmpeg::StateStopped), (session::Rgba{128, 128, 128, 255}));
  EXPECT_EQ(session::StatusColor(ffmpeg::StateConnecting), (session::Rgba{255, 200, 0, 255}));
  EXPECT_EQ(session::StatusColor(ffmpeg::StateStreaming), (session::Rgba{0, 200, 80, 255}));
  EXPECT_EQ(session::StatusColor(ffmpeg::StateReconnecting), (session::Rgba{255, 140, 0, 255}));
  EXPECT_FALSE(session::StatusColor(static_cast<ffmpeg::State>(4)));
  EXPECT_FALSE(session::StatusColor(static_cast<ffmpeg::State>(-1)));
}

TEST(ListEntries, NamesOrTheModesNoTargetEntry) {
  EXPECT_EQ(session::ListEntries(session::TargetKind::Window, {"a", "b"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(session::ListEntries(session::TargetKind::Window, {}),
            std::vector<std::string>{"（ウィンドウが見つかりません）"});
  EXPECT_EQ(session::ListEntries(session::TargetKind::Monitor, {}),
            std::vector<std::string>{"（モニターが見つかりません）"});
  EXPECT_EQ(session::ListEntries(session::TargetKind::Camera, {}),
            std::vector<std::string>{"（カメラが見つかりません）"});
  EXPECT_TRUE(session::ListEntries(session::TargetKind::None, {"a"}).empty());
}

}  // namespace

namespace {

TEST(LiveStatusText, CurrentFiguresAndTheTimeLive) {
  using std::chrono::seconds;
  const session::LiveRates r{9.6, 998.1};
  EXPECT_EQ(session::LiveStatusText(r, seconds(12 * 60 + 34)), "配信中 · 10 fps · 998 kb/s · 00:12:34");
  EXPECT_EQ(session::LiveStatusText(r, seconds(100 * 3600 + 1)), "配信中 · 10 fps · 998 kb/s · 100:00:01");
  EXPECT_EQ(session::LiveStatusText(session::LiveRates{0.0, std::nullopt}, seconds(3)),
            "配信中 · 0 fps · 00:00:03");
  EXPECT_EQ(session::LiveStatusText(session::LiveRates{}, seconds(3)), "配信中 · 00:00:03");
  EXPECT_EQ(session::LiveStatusText(std::nullopt, seconds(3)), "配信中");
}

// A 10 fps stream whose FFmpeg burst 20 frames at its start: the since-start
// average reads 21 fps for a while, the window reads what goes out now.
TEST(RateWindow, RatesOverTheLastSecondsNotSinceTheStart) {
  using namespace std::chrono_literals;
  using TP = std::chrono::steady_clock::time_point;
  const TP t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::int64_t> frames;
    std::optional<std::uint64_t> bytes;
    std::optional<double> fps, kbps;  // expected after it; both unset: no rates yet
  };
  const std::vector<Step> steps{
      {0ms, 20, 0, std::nullopt, std::nullopt},
      {1000ms, 30, 125000, 10.0, 1000.0},
      {2000ms, 40, 250000, 10.0, 1000.0},
      {3000ms, 50, 375000, 10.0, 1000.0},
      {4000ms, 60, 500000, 10.0, 1000.0},  // the burst has left the window
      {5000ms, 60, 500000, 0.0, 250000 * 8 / 1000.0 / 3},  // frames stopped: 0 at once
      {6000ms, 5, 1000, std::nullopt, std::nullopt},  // a new FFmpeg: counters went back
      {7000ms, 15, std::nullopt, 10.0, std::nullopt},
  };
  session::RateWindow w(3s);
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at.count());
    w.Add(t0 + st.at, st.frames, st.bytes);
    const auto r = w.Rates();
    if (!st.fps && !st.kbps) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(r->FPS.has_value(), st.fps.has_value());
    if (st.fps) {
      EXPECT_NEAR(*r->FPS, *st.fps, 1e-9);
    }
    ASSERT_EQ(r->Kbps.has_value(), st.kbps.has_value());
    if (st.kbps) {
      EXPECT_NEAR(*r->Kbps, *st.kbps, 1e-9);
    }
  }
}

// What a real 10 fps publish prints: the frames held back until the ingest
// answered come out in a burst (13 frames in half a second), and each line
// is read up to half a second after the frames it counts. Against the
// stream's own time the figure stays at 10; frames that stop read 0 at once.
TEST(RateWindow, FramesCountAgainstTheStreamsOwnTime) {
  using namespace std::chrono_literals;
  using TP = std::chrono::steady_clock::time_point;
  const TP t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::int64_t frames;
    std::optional<std::int64_t> streamMs;
    std::optional<double> fps;  // unset: no rate yet
  };
  const std::vector<Step> steps{
      {0ms, 1, 0, std::nullopt},
      {500ms, 13, 1300, 12 / 1.3},  // the burst: 24 fps against the sampling clock
      {1500ms, 19, 1900, 18 / 1.9},
      {2400ms, 30, 3000, 29 / 3.0},  // a line read late: 12.1 fps against the sampling clock
      {3500ms, 40, 4000, 10.0},
      {4500ms, 50, 5000, 10.0},
      {5500ms, 50, 5000, 0.0},  // nothing new for a second
      {6500ms, 60, std::nullopt, 20.0 / 3},  // no stream time: the sampling clock
  };
  session::RateWindow w(3s);
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at.count());
    w.Add(t0 + st.at, st.frames, std::nullopt, st.streamMs);
    const auto r = w.Rates();
    if (!st.fps) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->FPS);
    EXPECT_NEAR(*r->FPS, *st.fps, 1e-9);
  }
}

TEST(WithCause, AppendsOnlyWhatFFmpegSaid) {
  EXPECT_EQ(session::WithCause("⚠ 起動失敗: x", "Connection refused"), "⚠ 起動失敗: x (Connection refused)");
  EXPECT_EQ(session::WithCause("⚠ 起動失敗: x", ""), "⚠ 起動失敗: x");
}

}  // namespace
