#include "session/liveness.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "session/session.h"

namespace session {

namespace {
std::chrono::seconds seconds(double s) { return std::chrono::seconds(std::llround(s)); }
}  // namespace

bool Liveness::Overdue(TimePoint now) const { return now - awaitSince_ >= PublishTimeout; }

std::string BehindText(std::optional<std::chrono::seconds> delay) {
  std::string text = MsgBehind;
  if (!delay) return text;
  const long long s = std::max<long long>(0, delay->count());
  text += " · 遅延 約";
  if (s < 10) return text + std::to_string(s) + "秒";
  if (s < 60) return text + std::to_string((s + 2) / 5 * 5) + "秒";
  return text + std::to_string((s + 30) / 60) + "分";
}

double KbpsOf(const std::string& bitrate) {
  double v = 0;
  const char* end = bitrate.data() + bitrate.size();
  auto [rest, ec] = std::from_chars(bitrate.data(), end, v);
  if (ec != std::errc() || !std::isfinite(v) || v < 0) return 0;
  const std::string_view unit(rest, static_cast<std::size_t>(end - rest));
  if (unit == "k" || unit == "K") return v;
  if (unit == "M" || unit == "m") return v * 1000;
  if (unit.empty()) return v / 1000;
  return 0;
}

void Liveness::WentLive(TimePoint at, double fps, double kbps) {
  liveSince_ = at;
  fps_ = fps;
  kbps_ = kbps;
  inIncident_ = false;
  newsTaken_ = false;
  caughtUp_ = false;
}

bool Liveness::TakeBehindNews() {
  if (!behind_ || !inIncident_ || newsTaken_) return false;
  newsTaken_ = true;
  return true;
}

void Liveness::Published(TimePoint at) {
  published_ = true;
  publishedSince_ = at;
  watchLaunch_ = 0;  // the next sample starts the watch afresh
  rates_.Reset();
}

bool Liveness::IsPublishEvidence(const std::optional<ffmpeg::Progress>& latest) {
  return latest && ffmpeg::IsPublishEvidence(*latest);
}

Reading Liveness::Sample(TimePoint now, std::uint64_t launch, const std::optional<ffmpeg::Progress>& latest,
                         const std::optional<platform::TcpDelivery>& d) {
  if (launch != watchLaunch_) {
    watchLaunch_ = launch;
    maxFrame_ = maxOutTimeMs_ = -1;
    lastAdvance_ = now;
    delivered_.reset();
    rates_.Reset();
    // A fresh connection has no backlog.
    looks_.clear();
    leastLag_.reset();
    behind_ = false;
    delay_.reset();
    signSince_.reset();
  }
  std::optional<std::int64_t> frames;
  std::optional<std::uint64_t> bytes;
  if (latest) {
    // Only growth counts: FFmpeg repeats the same figures while it is stuck.
    if (latest->Frame > maxFrame_ || latest->OutTimeMs > maxOutTimeMs_) lastAdvance_ = now;
    maxFrame_ = std::max(maxFrame_, latest->Frame);
    maxOutTimeMs_ = std::max(maxOutTimeMs_, latest->OutTimeMs);
    if (latest->Frame >= 0) frames = latest->Frame;
    if (!d && latest->SizeKiB >= 0) bytes = static_cast<std::uint64_t>(latest->SizeKiB) * 1024;
  }
  if (d) {
    const Output out = outputOf(*d, latest);
    // Held against all FFmpeg made since the ingest last took its share, so
    // bytes that creep in never add up to one.
    if (!delivered_ || delivering(*delivered_, out)) {
      delivered_ = out;
      lastDelivery_ = now;
      frameAtDelivery_ = maxFrame_;
    }
    bytes = d->BytesAcked;
  }
  if (ratesFromAcks_ != d.has_value()) {
    ratesFromAcks_ = d.has_value();
    rates_.Reset();
  }
  std::optional<std::int64_t> streamMs;
  if (latest && latest->OutTimeMs >= 0) streamMs = latest->OutTimeMs;
  rates_.Add(now, frames, bytes, streamMs);

  // A side is taken only once its signs held for their time on end; signs
  // between the two thresholds keep the row as it is.
  const std::optional<bool> sign = behindNow(now, latest, d);
  if (sign && *sign != behind_) {
    if (!signSince_) signSince_ = now;
    if (now - *signSince_ >= (behind_ ? KeptUpHold : BehindHold)) {
      behind_ = *sign;
      signSince_.reset();
      if (!behind_) delay_.reset();
    }
  } else {
    signSince_.reset();
  }
  if (behind_) {
    if (!inIncident_) {
      inIncident_ = true;
      newsTaken_ = false;
      caughtUp_ = false;
    }
    lastBehind_ = now;
  } else if (inIncident_ && now - lastBehind_ >= IncidentEnds) {
    inIncident_ = false;
  }

  const auto quiet = [&](TimePoint since) { return now - std::max(since, publishedSince_) > stallTimeout_; };
  if (quiet(lastAdvance_)) return Reading::Stalled;
  // A dead network: the kernel takes FFmpeg's output for minutes, so only
  // the acknowledgements tell.
  const bool produced = maxFrame_ > frameAtDelivery_ || (d && d->BytesUnacked + d->BytesNotSent > 0);
  if (d && delivered_ && produced && quiet(lastDelivery_)) return Reading::Stalled;
  if (!behind_) return Reading::Live;
  // Starting afresh drops the backlog and makes the viewers live again; on a
  // link simply too slow it would only build up again, so once per incident.
  if (!caughtUp_ && delay_ && *delay_ >= CatchUpDelay) {
    caughtUp_ = true;
    return Reading::CatchUp;
  }
  return Reading::FallingBehind;
}

Liveness::Output Liveness::outputOf(const platform::TcpDelivery& d,
                                    const std::optional<ffmpeg::Progress>& latest) {
  return Output{d.BytesAcked, d.BytesAcked + d.BytesUnacked + d.BytesNotSent, latest ? latest->SizeKiB : -1};
}

bool Liveness::delivering(const Output& from, const Output& to) {
  if (to.acked <= from.acked) return false;
  // What FFmpeg made: what reached the socket, or its own count where that
  // says more (a backlog the counters cannot see).
  double produced = to.written > from.written ? static_cast<double>(to.written - from.written) : 0;
  if (from.sizeKiB >= 0 && to.sizeKiB > from.sizeKiB)
    produced = std::max(produced, static_cast<double>(to.sizeKiB - from.sizeKiB) * 1024);
  return static_cast<double>(to.acked - from.acked) >= DeliveredShare * produced;
}

std::optional<bool> Liveness::behindNow(TimePoint now, const std::optional<ffmpeg::Progress>& latest,
                                        const std::optional<platform::TcpDelivery>& d) {
  Look look{now, std::nullopt, -1, -1, -1};
  if (d) look.out = outputOf(*d, latest);
  if (latest) {
    look.frames = latest->Frame;
    look.outMs = latest->OutTimeMs;
    look.sizeKiB = latest->SizeKiB;
  }
  looks_.push_back(look);
  // Keep the newest look at least a span old, so the rates cover the span.
  while (looks_.size() > 2 && looks_[1].at <= now - RatesSpan) looks_.pop_front();
  const Look& old = looks_.front();
  const double span = std::chrono::duration<double>(now - old.at).count();
  if (span < 2.0) return std::nullopt;

  Sign sign;
  if (!d || !old.out || d->BytesAcked < old.out->acked) {
    if (latest) sign = byFigures(old, *latest);
  } else if (d->SeesNotSent) {
    sign = byCounters(old, look, span);
  } else {
    // The counters miss what waits unsent, so they see no more than a round
    // trip of backlog: FFmpeg's own figures judge too, and either side
    // seeing the stream behind is enough. Their delay is too short to show.
    const Sign c = byCounters(old, look, span);
    const Sign f = latest ? byFigures(old, *latest) : Sign{};
    if (c.behind == true || f.behind == true) {
      sign.behind = true;
      sign.delay = f.behind == true ? f.delay : c.delay;
    } else {
      sign.behind = f.behind.has_value() ? f.behind : c.behind;
    }
  }
  if (sign.behind == true)
    delay_ = sign.delay;
  else if (behind_ && sign.delay)
    delay_ = sign.delay;
  return sign.behind;
}

Liveness::Sign Liveness::byCounters(const Look& old, const Look& now, double span) const {
  // Too little delivered to tell a delay: the stall watch's to judge.
  if (!delivering(*old.out, *now.out)) return {};
  // What waits in the socket reaches the viewers after the backlog drains
  // at the rate the ingest takes it.
  const double delivered = static_cast<double>(now.out->acked - old.out->acked) / span;
  const double delay = static_cast<double>(now.out->written - now.out->acked) / delivered;
  if (delay >= std::chrono::duration<double>(BehindDelay).count()) return {true, seconds(delay)};
  if (delay < std::chrono::duration<double>(KeptUpDelay).count()) return {false, seconds(delay)};
  return {std::nullopt, seconds(delay)};
}

Liveness::Sign Liveness::byFigures(const Look& old, const ffmpeg::Progress& latest) {
  // speed= is stream time over the time FFmpeg has run: the rest is how far
  // it lags real time. What it lagged from its start (a slow connect, say)
  // is no delay of the viewers': only what the lag grew since its least.
  std::optional<double> lag;
  if (latest.Speed > 0 && latest.OutTimeMs > 0) {
    const double sinceStart = static_cast<double>(latest.OutTimeMs) / 1000 * (1 / latest.Speed - 1);
    leastLag_ = std::min(leastLag_.value_or(sinceStart), sinceStart);
    lag = sinceStart - *leastLag_;
  }
  if (lag && *lag >= std::chrono::duration<double>(BehindDelay).count()) return {true, seconds(*lag)};
  // A grab whose writes block comes late: its frames thin out while stream
  // time follows the clock, and what it writes is what the link takes.
  bool starved = false;
  bool judged = false;
  if (fps_ > 0 && kbps_ > 0 && old.frames >= 0 && old.outMs >= 0 && old.sizeKiB >= 0 &&
      latest.Frame >= old.frames && latest.SizeKiB >= old.sizeKiB && latest.OutTimeMs - old.outMs >= 2000) {
    const double streamSeconds = static_cast<double>(latest.OutTimeMs - old.outMs) / 1000;
    const double frameRate = static_cast<double>(latest.Frame - old.frames) / streamSeconds;
    const double kbps = static_cast<double>(latest.SizeKiB - old.sizeKiB) * 1024 * 8 / 1000 / streamSeconds;
    judged = true;
    starved = frameRate < StarvedShare * fps_ && kbps < StarvedShare * kbps_;
  }
  if (starved) return {true, lag && *lag >= 1 ? std::optional(seconds(*lag)) : std::nullopt};
  if (judged || lag) {
    const bool keptUp = !lag || *lag < std::chrono::duration<double>(KeptUpDelay).count();
    if (keptUp) return {false, std::nullopt};
  }
  return {};
}

std::string Liveness::LiveText(TimePoint now) const {
  if (behind_) return BehindText(delay_);
  return LiveStatusText(rates_.Rates(), std::chrono::duration_cast<std::chrono::seconds>(now - liveSince_));
}

}  // namespace session
