// The liveness judgement as tables of samples and times: what FFmpeg
// reported, what the connection's counters said, and the reading each
// sample must give.
#include "session/liveness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "session/session.h"

namespace {

using namespace std::chrono_literals;
using session::Liveness;
using session::Reading;

const Liveness::TimePoint t0{std::chrono::hours(1)};

// One look: at `at` seconds after t0, FFmpeg's latest report of `launch`
// (frame, time= in seconds, size= in KiB; frame -1 for none) and the
// connection's counters (acked -1 for none).
struct Look {
  double at;
  std::uint64_t launch;
  std::int64_t frame;
  double outSec;
  std::int64_t sizeKiB;
  std::int64_t acked;
  std::uint64_t unacked;
  std::uint64_t notSent;
  Reading want;
};

Liveness::TimePoint At(double s) {
  return t0 +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

std::optional<ffmpeg::Progress> Report(const Look& l) {
  if (l.frame < 0) return std::nullopt;
  ffmpeg::Progress p;
  p.Frame = l.frame;
  p.OutTimeMs = static_cast<std::int64_t>(l.outSec * 1000);
  p.SizeKiB = l.sizeKiB;
  return p;
}

std::optional<platform::TcpDelivery> Counters(const Look& l) {
  if (l.acked < 0) return std::nullopt;
  return platform::TcpDelivery{static_cast<std::uint64_t>(l.acked), l.unacked, l.notSent};
}

struct WatchCase {
  const char* name;
  double publishedAt;
  std::vector<Look> looks;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class Watch : public ::testing::TestWithParam<WatchCase> {};

// Each look gives its reading; a stall is told only after the stall time
// (10 s here) of nothing moving, counted from the publish at the earliest.
TEST_P(Watch, ReadsEachLook) {
  const WatchCase& c = GetParam();
  Liveness l(10s);
  l.Published(At(c.publishedAt));
  for (const Look& look : c.looks) {
    EXPECT_EQ(l.Sample(At(look.at), look.launch, Report(look), Counters(look)), look.want)
        << "at " << look.at << " s";
  }
}

constexpr auto L = Reading::Live;
constexpr auto S = Reading::Stalled;

const std::vector<WatchCase> kWatchCases = {
    WatchCase{"ProgressOnlyAdvancing",
              0,
              {{0, 1, 10, 1, 100, -1, 0, 0, L},
               {5, 1, 60, 6, 700, -1, 0, 0, L},
               {30, 1, 310, 31, 4000, -1, 0, 0, L}}},
    // The same figures over and over: FFmpeg is stuck in a write.
    WatchCase{"ProgressStops",
              0,
              {{0, 1, 10, 1, 100, -1, 0, 0, L},
               {2, 1, 30, 3, 300, -1, 0, 0, L},
               {12, 1, 30, 3, 300, -1, 0, 0, L},
               {12.5, 1, 30, 3, 300, -1, 0, 0, S}}},
    // No report at all after the publish is as quiet as a stuck one.
    WatchCase{
        "NoReport",
        0,
        {{0, 1, -1, 0, 0, -1, 0, 0, L}, {10, 1, -1, 0, 0, -1, 0, 0, L}, {11, 1, -1, 0, 0, -1, 0, 0, S}}},
    // The quiet time runs from the publish's first look.
    WatchCase{"QuietCountedFromThePublish",
              20,
              {{20, 1, 30, 3, 300, -1, 0, 0, L},
               {29, 1, 30, 3, 300, -1, 0, 0, L},
               {31, 1, 30, 3, 300, -1, 0, 0, S}}},
    // A dead network: FFmpeg goes on, the kernel takes its bytes, the
    // ingest acknowledges nothing more.
    WatchCase{"AcknowledgementsStop",
              0,
              {{0, 1, 10, 1, 100, 90000, 0, 0, L},
               {1, 1, 20, 2, 200, 200000, 0, 0, L},
               {6, 1, 70, 7, 700, 200000, 300000, 100000, L},
               {11, 1, 120, 12, 1200, 200000, 500000, 500000, L},
               {11.5, 1, 125, 12.5, 1250, 200000, 500000, 550000, S}}},
    // Frames go on and nothing is waiting in the socket, yet nothing
    // new is acknowledged: FFmpeg's output is not getting out.
    WatchCase{"FramesGoOnAcknowledgementsDoNot",
              0,
              {{0, 1, 10, 1, 100, 90000, 0, 0, L},
               {1, 1, 20, 2, 101, 91000, 0, 0, L},
               {12, 1, 130, 13, 101, 91000, 0, 0, S}}},
    // An ingest that hung with its window shut, at a still screen's 4 KiB
    // a second: the sender's window probes let a few bytes in now and then,
    // which is no delivery.
    WatchCase{"AcknowledgementsCreep",
              0,
              {{0, 1, 10, 1, 4, 100000, 0, 0, L},
               {1, 1, 20, 2, 8, 104000, 0, 0, L},
               {2, 1, 30, 3, 12, 104000, 0, 4000, L},
               {5, 1, 60, 6, 24, 104050, 0, 16000, L},
               {9, 1, 100, 10, 40, 104100, 0, 32000, L},
               {11, 1, 120, 12, 48, 104150, 0, 40000, L},
               {11.5, 1, 125, 12.5, 50, 104200, 0, 42000, S}}},
    // Acknowledgements that go on growing keep the stream live.
    WatchCase{"AcknowledgementsGrow",
              0,
              {{0, 1, 10, 1, 100, 90000, 0, 0, L},
               {15, 1, 160, 16, 1600, 1600000, 1000, 0, L},
               {30, 1, 310, 31, 3100, 3100000, 1000, 0, L}}},
    // A new launch (a restart) starts the watch afresh: its figures
    // start over and its first look is the moment it began to advance.
    WatchCase{"NewLaunchStartsAfresh",
              0,
              {{0, 1, 10, 1, 100, 90000, 0, 0, L},
               {9, 1, 100, 10, 1000, 900000, 0, 0, L},
               {18, 2, 5, 0.5, 50, 4000, 0, 0, L},
               {27, 2, 95, 9.5, 950, 900000, 0, 0, L}}}};

INSTANTIATE_TEST_SUITE_P(Liveness, Watch, ::testing::ValuesIn(kWatchCases));

TEST(Liveness, PublishIsAwaitedAndOverdueAfterItsTime) {
  Liveness l;
  l.Awaiting(t0);
  EXPECT_FALSE(l.IsPublished());
  EXPECT_FALSE(l.Overdue(t0 + session::PublishTimeout - 1ms));
  EXPECT_TRUE(l.Overdue(t0 + session::PublishTimeout));
  l.Published(t0 + 3s);
  EXPECT_TRUE(l.IsPublished());
  EXPECT_EQ(l.PublishedFor(t0 + 63s), 60s);
  l.Unpublished();
  EXPECT_FALSE(l.IsPublished());
  // A new launch awaited later is overdue from its own beginning.
  l.Awaiting(t0 + 100s);
  EXPECT_FALSE(l.Overdue(t0 + 105s));
  EXPECT_TRUE(l.Overdue(t0 + 110s));
}

TEST(Liveness, PublishEvidenceIsStreamTimeBeyondZero) {
  EXPECT_FALSE(Liveness::IsPublishEvidence(std::nullopt));
  ffmpeg::Progress p;
  p.Frame = 1;
  p.OutTimeMs = 0;
  EXPECT_FALSE(Liveness::IsPublishEvidence(p));
  p.OutTimeMs = 100;
  EXPECT_TRUE(Liveness::IsPublishEvidence(p));
}

// The figures: frames against stream time, bytes from the acknowledgements
// when the counters are known, else from FFmpeg's size=; the clock from the
// moment the user's stream went live, across launches.
TEST(Liveness, TheRowsFigures) {
  Liveness l;
  l.WentLive(t0);
  l.Published(t0);
  EXPECT_EQ(l.LiveText(t0), "配信中");
  auto look = [&](double at, std::int64_t frame, std::int64_t sizeKiB, std::optional<std::uint64_t> acked) {
    ffmpeg::Progress p;
    p.Frame = frame;
    p.OutTimeMs = frame * 100;
    p.SizeKiB = sizeKiB;
    std::optional<platform::TcpDelivery> d;
    if (acked) d = platform::TcpDelivery{*acked, 0, 0};
    l.Sample(At(at), 1, p, d);
  };
  // 10 fps, 1000 kbit/s acknowledged (125,000 bytes a second).
  look(0, 10, 100, 0);
  look(1, 20, 300, 125000);
  look(2, 30, 500, 250000);
  EXPECT_EQ(l.LiveText(At(2)), "配信中 · 10 fps · 1000 kb/s · 00:00:02");
  // Without counters the rates start over from FFmpeg's size=:
  // 200 KiB a second is 1638 kbit/s.
  look(3, 40, 700, std::nullopt);
  look(4, 50, 900, std::nullopt);
  EXPECT_EQ(l.LiveText(At(4)), "配信中 · 10 fps · 1638 kb/s · 00:00:04");
  // A restart's launch publishes anew: its figures start over, the clock
  // goes on.
  l.Published(At(70));
  EXPECT_EQ(l.LiveText(At(70)), "配信中");
  ffmpeg::Progress p;
  p.Frame = 5;
  p.OutTimeMs = 500;
  l.Sample(At(70), 2, p, std::nullopt);
  p.Frame = 15;
  p.OutTimeMs = 1500;
  l.Sample(At(71), 2, p, std::nullopt);
  EXPECT_EQ(l.LiveText(At(71)), "配信中 · 10 fps · 00:01:11");
}

namespace behind {

// What the connection's counters tell: all of it (Linux), all but what waits
// unsent, so no more than a round trip of backlog shows (Windows), nothing.
enum class Counters { Full, NoUnsent, None };

// A run of seconds alike: what the ingest acknowledged each second (kB), how
// the data waiting in the socket changed (kB), the frames and KiB FFmpeg
// made per second of stream, its speed=, and what the counters tell.
struct Run {
  int seconds;
  double ackedKB;
  double backlogKB;
  int fps;
  int kib;
  double speed = 1.0;
  Counters counters = Counters::Full;
};

// A round trip's worth in flight on the Windows counters.
constexpr double InFlightKB = 16;

struct BehindCase {
  const char* name;
  std::vector<Run> runs;
  // The reading at each second, from the first: L live, B falling behind,
  // C start afresh, S stalled.
  std::string want;
};

void PrintTo(const BehindCase& c, std::ostream* os) { *os << c.name; }

char Letter(Reading r) {
  switch (r) {
    case Reading::Live: return 'L';
    case Reading::FallingBehind: return 'B';
    case Reading::CatchUp: return 'C';
    case Reading::Stalled: return 'S';
    case Reading::Connecting: break;
  }
  return '?';
}

// Plays the runs one look a second; returns the readings and the row's text
// after the last look.
struct Played {
  std::string readings;
  std::string text;
  int news = 0;
};

Played Play(Liveness& l, const std::vector<Run>& runs, int start = 0, std::uint64_t launch = 1) {
  Played out;
  double acked = 0, backlog = 0;
  std::int64_t frame = 0, outMs = 0, sizeKiB = 0;
  int t = start;
  for (const Run& r : runs) {
    for (int i = 0; i < r.seconds; ++i, ++t) {
      acked += r.ackedKB * 1000;
      backlog = std::max(0.0, backlog + r.backlogKB * 1000);
      frame += r.fps;
      outMs += 1000;
      sizeKiB += r.kib;
      ffmpeg::Progress p;
      p.Frame = frame;
      p.OutTimeMs = outMs;
      p.SizeKiB = sizeKiB;
      p.Speed = r.speed;
      std::optional<platform::TcpDelivery> d;
      if (r.counters == Counters::Full)
        d = platform::TcpDelivery{static_cast<std::uint64_t>(acked), 0, static_cast<std::uint64_t>(backlog)};
      if (r.counters == Counters::NoUnsent)
        d = platform::TcpDelivery{static_cast<std::uint64_t>(acked),
                                  static_cast<std::uint64_t>(std::min(backlog, InFlightKB * 1000)), 0, false};
      out.readings += Letter(l.Sample(At(t), launch, p, d));
      if (l.TakeBehindNews()) ++out.news;
    }
  }
  out.text = l.LiveText(At(t - 1));
  return out;
}

class Behind : public ::testing::TestWithParam<BehindCase> {};

TEST_P(Behind, ReadsEachSecond) {
  const BehindCase& c = GetParam();
  Liveness l(10s);
  l.WentLive(t0, 10, 1000);
  l.Published(t0);
  const Played p = Play(l, c.runs);
  EXPECT_EQ(p.readings, c.want);
  EXPECT_LE(p.news, 1) << "one notification an incident";
  EXPECT_EQ(p.news > 0, c.want.find('B') != std::string::npos);
}

// 1000 kbit/s is 125 kB a second of stream.
const std::vector<BehindCase> kBehindCases = {
    // A third of the stream gets through; the rest piles up in the socket.
    // Behind within 15 s; at 30 s of delay the stream starts afresh once.
    {"ALinkAThirdOfTheStream", {{24, 42, 83, 10, 122}}, "LLLLLLLBBBBBBBCBBBBBBBBB"},
    // The link keeps up again: the backlog drains, the row is live within
    // a few seconds of it.
    {"KeepsUpAgain",
     {{12, 42, 83, 10, 122}, {2, 400, -500, 10, 122}, {8, 125, 0, 10, 122}},
     "LLLLLLLBBBBBBBBBLLLLLL"},
    // A screen that changes at once sends a burst a link several times the
    // stream's rate takes in a second: never behind.
    {"ABurstOnAFastLink",
     {{5, 20, 0, 10, 20}, {1, 60, 600, 10, 600}, {1, 600, -600, 10, 20}, {8, 20, 0, 10, 20}},
     "LLLLLLLLLLLLLLL"},
    // A delay between the thresholds neither starts nor ends it: 3 s of
    // backlog never shows behind.
    {"ADelayUnderTheThreshold", {{1, 100, 300, 10, 122}, {15, 100, 0, 10, 122}}, "LLLLLLLLLLLLLLLL"},
    // The ingest stops taking data: nothing delivered is the stall watch's
    // to judge, not a delay.
    {"NothingDeliveredIsAStall", {{3, 125, 0, 10, 122}, {12, 0, 125, 10, 122}}, "LLLLLLLLLLLLLSS"},
    // A still screen whose few bytes all get through: small is no stall.
    {"AStillScreenDeliveredInFull", {{30, 1, 0, 10, 1}}, std::string(30, 'L')},
    // An ingest that hung with its window shut at a still screen's rate: a
    // few bytes a second creep in, the rest waits in the socket.
    {"AHungIngestAtAStillScreensRate",
     {{5, 4.4, 0, 10, 4}, {20, 0.01, 4.4, 10, 4}},
     "LLLLLLLLLLLLLLLSSSSSSSSSS"},
    // The same where the counters miss what waits unsent: FFmpeg's size=
    // tells what it made.
    {"AHungIngestWhereTheCountersMissTheUnsent",
     {{5, 4.4, 0, 10, 4, 1.0, Counters::NoUnsent}, {20, 0.01, 4.4, 10, 4, 1.0, Counters::NoUnsent}},
     "LLLLLLLLLLLLLLLSSSSSSSSSS"},
    // Where the counters miss what waits unsent the backlog looks like a
    // round trip; FFmpeg's figures tell what they cannot: frames that thin
    // out, a speed that falls. A link that keeps up stays live.
    {"CountersMissTheUnsentFramesThinOut",
     {{5, 125, 0, 10, 122, 1.0, Counters::NoUnsent}, {12, 42, 83, 3, 40, 1.0, Counters::NoUnsent}},
     "LLLLLLLLLLLLBBBBB"},
    {"CountersMissTheUnsentSpeedFalls",
     {{20, 100, 0, 8, 100, 0.5, Counters::NoUnsent}},
     "LLLLLLLLLLLLBBBBBBBB"},
    {"CountersMissTheUnsentKeepingUp",
     {{20, 125, 0, 10, 122, 1.0, Counters::NoUnsent}},
     std::string(20, 'L')},
    // Without the counters: frames thin out and FFmpeg writes what the link
    // takes, while stream time goes on.
    {"FFmpegsFiguresAloneWhenWritesBlock",
     {{5, 0, 0, 10, 122, 1.0, Counters::None}, {12, 0, 0, 3, 30, 1.0, Counters::None}},
     "LLLLLLLLLLLLBBBBB"},
    // A still screen: few bytes, every frame.
    {"AStillScreenWithoutCounters", {{15, 0, 0, 10, 2, 1.0, Counters::None}}, "LLLLLLLLLLLLLLL"},
    // FFmpeg slower than real time: its speed says by how much.
    {"FFmpegSlowerThanRealTime", {{20, 0, 0, 8, 100, 0.5, Counters::None}}, "LLLLLLLLLLLLBBBBBBBB"},
};

INSTANTIATE_TEST_SUITE_P(Liveness, Behind, ::testing::ValuesIn(kBehindCases));

// The row while behind names the delay the viewers see: the backlog over
// the rate the ingest takes it.
TEST(LivenessBehind, TheRowNamesTheDelay) {
  Liveness l(10s);
  l.WentLive(t0, 10, 1000);
  l.Published(t0);
  const Played p = Play(l, {{10, 42, 83, 10, 122}});
  ASSERT_EQ(p.readings.back(), 'B') << p.readings;
  // After 10 s: 830 kB waiting, 42 kB a second delivered.
  EXPECT_EQ(p.text, "⚠ 回線が追いついていません · 遅延 約20秒");
  EXPECT_EQ(l.LiveColor(), session::ColorBehind);
  ASSERT_TRUE(l.Delay());
  EXPECT_EQ(l.Delay()->count(), 20);
}

// One fresh start and one notification in an incident: a link simply too
// slow falls behind again after the restart, and is only warned about.
// After a minute of keeping up, a new incident may do both again.
TEST(LivenessBehind, OneFreshStartAndOneNotificationAnIncident) {
  Liveness l(10s);
  l.WentLive(t0, 10, 1000);
  l.Published(t0);
  Played p = Play(l, {{16, 42, 83, 10, 122}});
  EXPECT_EQ(std::count(p.readings.begin(), p.readings.end(), 'C'), 1) << p.readings;
  EXPECT_EQ(p.news, 1);
  // The restart's launch: a fresh connection, no backlog at first.
  l.Published(At(20));
  p = Play(l, {{30, 42, 83, 10, 122}}, 20, 2);
  EXPECT_EQ(p.readings.front(), 'L');
  EXPECT_NE(p.readings.find('B'), std::string::npos) << p.readings;
  EXPECT_EQ(p.readings.find('C'), std::string::npos) << p.readings;
  EXPECT_EQ(p.news, 0);
  // A minute and more of a link that keeps up ends the incident.
  l.Published(At(60));
  p = Play(l, {{70, 125, 0, 10, 122}}, 60, 3);
  EXPECT_EQ(p.readings, std::string(70, 'L'));
  l.Published(At(130));
  p = Play(l, {{16, 42, 83, 10, 122}}, 130, 4);
  EXPECT_EQ(std::count(p.readings.begin(), p.readings.end(), 'C'), 1) << p.readings;
  EXPECT_EQ(p.news, 1);
}

// FFmpeg's speed= counts from its start: a publish that took 6 s to connect
// leaves it lagging real time by those 6 s for good, which the viewers do
// not see. Only a lag that grows is a delay.
TEST(LivenessBehind, ALagFromTheStartIsNoDelay) {
  Liveness l(10s);
  l.WentLive(t0, 10, 1000);
  l.Published(t0);
  std::string readings;
  for (int t = 1; t <= 30; ++t) {
    ffmpeg::Progress p;
    p.Frame = 10 * t;
    p.OutTimeMs = 1000 * t;
    p.SizeKiB = 122 * t;
    p.Speed = static_cast<double>(t) / (t + 6);
    readings += Letter(l.Sample(At(t), 1, p, std::nullopt));
  }
  EXPECT_EQ(readings, std::string(30, 'L'));
}

TEST(LivenessBehind, DelayInWords) {
  using std::chrono::seconds;
  EXPECT_EQ(session::BehindText(std::nullopt), "⚠ 回線が追いついていません");
  EXPECT_EQ(session::BehindText(seconds(7)), "⚠ 回線が追いついていません · 遅延 約7秒");
  EXPECT_EQ(session::BehindText(seconds(38)), "⚠ 回線が追いついていません · 遅延 約40秒");
  EXPECT_EQ(session::BehindText(seconds(42)), "⚠ 回線が追いついていません · 遅延 約40秒");
  EXPECT_EQ(session::BehindText(seconds(89)), "⚠ 回線が追いついていません · 遅延 約1分");
  EXPECT_EQ(session::BehindText(seconds(150)), "⚠ 回線が追いついていません · 遅延 約3分");
}

TEST(LivenessBehind, BitRates) {
  EXPECT_EQ(session::KbpsOf("1000k"), 1000);
  EXPECT_EQ(session::KbpsOf("2.5M"), 2500);
  EXPECT_EQ(session::KbpsOf("800000"), 800);
  EXPECT_EQ(session::KbpsOf(""), 0);
  EXPECT_EQ(session::KbpsOf("fast"), 0);
  EXPECT_EQ(session::KbpsOf("1000x"), 0);
}

}  // namespace behind

}  // namespace
