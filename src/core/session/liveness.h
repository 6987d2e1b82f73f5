#pragma once
// Whether a stream is live as its viewers would see it: the publish of each
// launch, the watchdogs that tell a stream that stalled, and the figures the
// status row shows. Fed with launch events, FFmpeg's progress reports and the
// TCP delivery counters, each with the time it was taken; it answers what the
// row should say. No loop, no view, no threads: the caller owns it and calls
// it from one thread at a time (the session's UI thread).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "ffmpeg/progress.h"
#include "platform/tcp_delivery.h"
#include "session/decisions.h"

namespace session {

// What the row should say about the current launch.
enum class Reading {
  Connecting,     // the launch has not published (yet)
  Live,           // published, and what FFmpeg produces reaches the ingest
  FallingBehind,  // published, but the viewers' picture falls behind: warn
  CatchUp,        // so far behind that the stream should start afresh
  Stalled,        // as good as dead: recover it
};

// The falling-behind judgement's thresholds.
// Behind: the data waiting in the socket is this many seconds of what the
// ingest receives, or (FFmpeg's figures alone) FFmpeg lags real time by as
// much; for BehindHold on end before the row says so.
inline constexpr auto BehindDelay = std::chrono::seconds(5);
inline constexpr auto BehindHold = std::chrono::seconds(5);
// Keeping up again: the backlog under this, for KeptUpHold on end.
inline constexpr auto KeptUpDelay = std::chrono::seconds(2);
inline constexpr auto KeptUpHold = std::chrono::seconds(3);
// A delay past this starts the stream afresh, once in an incident; an
// incident ends after IncidentEnds without falling behind.
inline constexpr auto CatchUpDelay = std::chrono::seconds(30);
inline constexpr auto IncidentEnds = std::chrono::seconds(60);
// Without the counters: FFmpeg's frames and bytes per second of stream under
// this share of what it was told to make, over RatesSpan, mean it waits on
// its writes.
inline constexpr double StarvedShare = 0.6;
inline constexpr auto RatesSpan = std::chrono::seconds(5);
// The ingest takes the stream only while it acknowledges at least this share
// of what FFmpeg writes. A receiver whose window is shut still lets a few
// bytes in now and then (the sender's window probes): that is no delivery.
inline constexpr double DeliveredShare = 0.1;

// "⚠ 回線が追いついていません · 遅延 約40秒": the row while behind; the delay
// is left out when it cannot be told. Seconds under 10 as they are, then to
// the nearest 5 s, from a minute on in whole minutes.
std::string BehindText(std::optional<std::chrono::seconds> delay);
// kbit/s of an FFmpeg bit rate ("1000k", "2.5M", "800000"); 0 when unreadable.
double KbpsOf(const std::string& bitrate);

inline constexpr const char* MsgBehind = "⚠ 回線が追いついていません";
inline constexpr Rgba ColorBehind{255, 90, 0, 255};

class Liveness {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A published launch whose FFmpeg stops advancing for `stallTimeout`, or
  // whose ingest takes under DeliveredShare of the stream for as long while
  // FFmpeg goes on producing, is stalled.
  explicit Liveness(std::chrono::milliseconds stallTimeout = std::chrono::seconds(10))
      : stallTimeout_(stallTimeout) {}

  // --- launch events -------------------------------------------------------

  // A launch is awaited from `at` (a press, an unattended attempt, a
  // restart's or recovery's launch): it must publish anew.
  void Awaiting(TimePoint at) {
    published_ = false;
    awaitSince_ = at;
  }
  // The launch is no longer running as a publishing stream (a stop, a drop,
  // a new launch's first report): the next one must publish anew.
  void Unpublished() { published_ = false; }
  // Whether a launch awaited since Awaiting has had its PublishTimeout.
  bool Overdue(TimePoint now) const;
  // The user's stream went live at `at`: the row's clock runs from here, and
  // a new incident may begin. `fps` and `kbps` are what FFmpeg is told to
  // make (0 when not known).
  void WentLive(TimePoint at, double fps = 0, double kbps = 0);
  // The current launch published at `at`: its watch and figures start afresh.
  void Published(TimePoint at);
  bool IsPublished() const { return published_; }
  // How long the current launch has been published.
  std::chrono::steady_clock::duration PublishedFor(TimePoint now) const { return now - publishedSince_; }

  // Whether a progress report shows that the ingest let the publish go on
  // (ffmpeg::IsPublishEvidence); false without one.
  static bool IsPublishEvidence(const std::optional<ffmpeg::Progress>& latest);

  // --- samples -------------------------------------------------------------

  // One look at the current launch at `now` (not earlier than the last):
  // `launch` is the serial of the launch the progress report `latest`
  // belongs to (a new serial starts the watch afresh); `delivery` is the
  // counters of its connection, nullopt where they cannot be told. Where
  // they cannot see what waits unsent, FFmpeg's own figures also judge
  // whether the stream falls behind. Returns the reading of a published
  // launch: Stalled over the others; CatchUp once in an incident,
  // FallingBehind for the rest of it.
  Reading Sample(TimePoint now, std::uint64_t launch, const std::optional<ffmpeg::Progress>& latest,
                 const std::optional<platform::TcpDelivery>& delivery);

  // Whether the row says the stream falls behind, since the latest sample.
  bool Behind() const { return behind_; }
  // The viewers' delay as last estimated while behind; nullopt when it
  // cannot be told.
  std::optional<std::chrono::seconds> Delay() const { return delay_; }
  // True once for each incident of falling behind (its notification).
  bool TakeBehindNews();

  // The figures over the last few seconds; nullopt until two samples.
  std::optional<LiveRates> Rates() const { return rates_.Rates(); }
  // The row's text while live: LiveStatusText with the stream's age, or
  // BehindText while behind.
  std::string LiveText(TimePoint now) const;
  // The dot's colour while live.
  Rgba LiveColor() const { return behind_ ? ColorBehind : ColorStreaming; }

 private:
  std::chrono::milliseconds stallTimeout_;

  bool published_ = false;
  TimePoint awaitSince_{};
  TimePoint liveSince_{};
  TimePoint publishedSince_{};

  // The watch of one launch.
  std::uint64_t watchLaunch_ = 0;
  std::int64_t maxFrame_ = -1;
  std::int64_t maxOutTimeMs_ = -1;
  TimePoint lastAdvance_{};

  // How far the stream had got at one moment, by the counters.
  struct Output {
    std::uint64_t acked = 0;    // taken by the ingest
    std::uint64_t written = 0;  // into the socket by FFmpeg, as far as it is seen
    std::int64_t sizeKiB = -1;  // FFmpeg's own size=, -1 unknown
  };
  static Output outputOf(const platform::TcpDelivery& d, const std::optional<ffmpeg::Progress>& latest);
  // Whether the ingest took a fair share of what FFmpeg produced from `from`
  // to `to`.
  static bool delivering(const Output& from, const Output& to);
  // The last time the ingest was seen taking the stream.
  std::optional<Output> delivered_;
  TimePoint lastDelivery_{};
  std::int64_t frameAtDelivery_ = -1;

  RateWindow rates_;
  bool ratesFromAcks_ = false;

  // Falling behind. Looks of the current launch over the last RatesSpan.
  struct Look {
    TimePoint at;
    std::optional<Output> out;
    std::int64_t frames = -1;
    std::int64_t outMs = -1;
    std::int64_t sizeKiB = -1;
  };
  // One side's opinion: behind or not (nullopt: none), and the viewers'
  // delay where it can be told.
  struct Sign {
    std::optional<bool> behind;
    std::optional<std::chrono::seconds> delay;
  };
  std::optional<bool> behindNow(TimePoint now, const std::optional<ffmpeg::Progress>& latest,
                                const std::optional<platform::TcpDelivery>& d);
  Sign byCounters(const Look& old, const Look& now, double span) const;
  Sign byFigures(const Look& old, const ffmpeg::Progress& latest);
  std::deque<Look> looks_;
  std::optional<double> leastLag_;  // FFmpeg's least lag behind real time, this launch
  double fps_ = 0;
  double kbps_ = 0;
  bool behind_ = false;
  std::optional<std::chrono::seconds> delay_;
  std::optional<TimePoint> signSince_;  // the current run of looks for the other side began
  // The incident: while it lasts, one notification and one fresh start.
  bool inIncident_ = false;
  TimePoint lastBehind_{};
  bool newsTaken_ = false;
  bool caughtUp_ = false;
};

}  // namespace session
