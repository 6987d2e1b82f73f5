/*
 * Turns what capture devices deliver into an even stream of stereo floats paced by the clock. On
 * each tick Run polls the sources still alive into one JitterQueue apiece, works out how many
 * frames are due since the start, mixes that many from the queues, clips the sum and writes it.
 * Converter brings a device's samples to the feed's rate and two channels. Sources and queues
 * share an index, which the problem callbacks also get, so a dead source leaves an empty slot.
 */
#include "sound/pcm_feed.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

namespace sound {

static_assert(std::endian::native == std::endian::little, "FFmpeg is given the machine's floats as f32le");

namespace {

// Prime: three device periods of 10 ms; limit: a fifth of a second.
constexpr std::size_t primeFrames = FeedRate * 30 / 1000;
// At 48,000 frames a second, prime is 1440 frames and limit 9600.
constexpr std::size_t limitFrames = FeedRate * 200 / 1000;
constexpr std::uint64_t maxCatchUp = FeedRate;   // one second
// 4800 frames: this bounds the mix buffer and lets Run look at stop between the writes of a long
// catch-up.
constexpr std::size_t maxChunk = FeedRate / 10;  // frames per write at most

float sampleAt(const unsigned char* p, DeviceFormat::Sample s) {
  switch (s) {
    case DeviceFormat::Sample::Float32: {
      float f;
      std::memcpy(&f, p, sizeof f);
      return f;
    }
    case DeviceFormat::Sample::Int16: {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v) / 32768.0f;
    }
    case DeviceFormat::Sample::Int24: {
      // Sign-extended through the top of a 32-bit word.
      const std::uint32_t u =
          (std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 24);
      // The bytes FF FF FF become FFFFFF00, which is -256, and so -1/8388608 after the division.
      return static_cast<float>(static_cast<std::int32_t>(u)) / 2147483648.0f;
    }
    case DeviceFormat::Sample::Int32: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v) / 2147483648.0f;
    }
  }
  return 0;
}

std::size_t sampleBytes(DeviceFormat::Sample s) {
  switch (s) {
    case DeviceFormat::Sample::Int16: return 2;
    case DeviceFormat::Sample::Int24: return 3;
    default: return 4;
  }
}

}  // namespace

std::size_t DeviceFormat::FrameBytes() const {
  return sampleBytes(sample) * static_cast<std::size_t>(channels);
}

Converter::Converter(DeviceFormat format)
    : format_(format), step_(static_cast<double>(format.rate) / static_cast<double>(FeedRate)) {}

void Converter::pushFrame(float left, float right, std::vector<float>& out) {
  // Outputs fall at next_, next_ + step_, ... on the input's timeline, where
  // prev_ sits at 0 and this frame at 1.
  while (next_ <= 1.0) {
    const auto t = static_cast<float>(next_);
    out.push_back(prev_[0] + (left - prev_[0]) * t);
    out.push_back(prev_[1] + (right - prev_[1]) * t);
    // At 48 kHz the step is 1 and each frame comes out unchanged; at 96 kHz it is 2 and every
    // second frame is emitted; at 44.1 kHz it is 0.91875, so now and then one frame yields two
    // outputs.
    next_ += step_;
  }
  // Moves the origin to this frame, which becomes prev_; the remainder carries over into the next
  // call.
  next_ -= 1.0;
  prev_[0] = left;
  prev_[1] = right;
}

void Converter::Push(const void* data, std::size_t frames, std::vector<float>& out) {
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t width = sampleBytes(format_.sample);
  const std::size_t frameBytes = format_.FrameBytes();
  for (std::size_t i = 0; i < frames; ++i, p += frameBytes) {
    float left = sampleAt(p, format_.sample);
    float right = format_.channels > 1 ? sampleAt(p + width, format_.sample) : left;
    // The lower bound skips -1 and a centre already used as left or right.
    if (format_.centre >= 2 && format_.centre < format_.channels) {
      const float c =
          sampleAt(p + width * static_cast<std::size_t>(format_.centre), format_.sample) * 0.70710678f;
      left += c;
      right += c;
    }
    pushFrame(left, right, out);
  }
}

void Converter::PushSilence(std::size_t frames, std::vector<float>& out) {
  // Silence passes through the same resampler, so the timeline advances and the next real frame
  // falls where it should.
  for (std::size_t i = 0; i < frames; ++i) pushFrame(0, 0, out);
}

// limit_ is never below prime_, so the subtraction in Append cannot wrap.
JitterQueue::JitterQueue(std::size_t prime, std::size_t limit)
    : prime_(prime), limit_(std::max(prime, limit)) {}

void JitterQueue::Append(const float* stereo, std::size_t frames) {
  samples_.insert(samples_.end(), stereo, stereo + frames * FeedChannels);
  // With 9601 frames queued, 8161 are skipped and the newest 1440 stay.
  if (Queued() > limit_) head_ += (Queued() - prime_) * FeedChannels;
  // Taken samples are let go in bulk, not at every read.
  if (head_ > samples_.size() / 2) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void JitterQueue::MixInto(float* mix, std::size_t frames) {
  if (!primed_ && Queued() >= prime_ && Queued() > 0) primed_ = true;
  if (!primed_) return;
  const std::size_t take = std::min(frames, Queued());
  const float* src = samples_.data() + head_;
  for (std::size_t i = 0; i < take * FeedChannels; ++i) mix[i] += src[i];
  head_ += take * FeedChannels;
  // The frames it did have are mixed; the rest of mix is left untouched, which is silence from
  // this source.
  if (take < frames) primed_ = false;
}

FeedClock FeedClock::Real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
}

PcmFeed::PcmFeed(std::vector<std::unique_ptr<CaptureSource>> sources, FeedClock clock,
                 std::chrono::milliseconds tick)
    : sources_(std::move(sources)),
      clock_(std::move(clock)),
      tick_(std::max(tick, std::chrono::milliseconds(1))) {
  queues_.assign(sources_.size(), JitterQueue(primeFrames, limitFrames));
}

void PcmFeed::pollSources(const SourceProblem& onSourceFailed) {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (!sources_[i]) continue;
    scratch_.clear();
    SourceError error;
    const bool alive = sources_[i]->Poll(scratch_, error);
    // Queued even when this poll failed, so the last frames delivered are not lost with the
    // source.
    queues_[i].Append(scratch_.data(), scratch_.size() / FeedChannels);
    if (!alive) {
      sources_[i].reset();
      if (onSourceFailed) onSourceFailed(i, error);
    }
  }
}

FeedStats PcmFeed::Run(const FeedWrite& write, const std::atomic<bool>& stop,
                       const SourceProblem& onSourceFailed) {
  using namespace std::chrono;
  FeedStats stats;
  auto start = clock_.now();
  std::uint64_t written = 0;  // since `start`
  std::vector<float> mix;
  while (!stop.load()) {
    pollSources(onSourceFailed);
    const auto elapsed = duration_cast<nanoseconds>(clock_.now() - start);
    const auto whole = duration_cast<seconds>(elapsed);
    // Seconds and remainder are multiplied apart: nanoseconds times 48,000 in one product would
    // overflow 64 bits after about four days. 1.5 s gives 48,000 + 24,000 = 72,000 frames.
    std::uint64_t due = static_cast<std::uint64_t>(whole.count()) * FeedRate +
                        static_cast<std::uint64_t>((elapsed - whole).count()) * FeedRate / 1'000'000'000ULL;
    if (due > written + maxCatchUp) {
      // A long stall: what was missed is gone; the clock starts again here.
      start = clock_.now();
      written = 0;
      due = 0;
    }
    while (written < due && !stop.load()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(due - written, maxChunk));
      mix.assign(n * FeedChannels, 0.0f);
      for (auto& q : queues_) q.MixInto(mix.data(), n);
      for (auto& s : mix) s = std::clamp(s, -1.0f, 1.0f);
      if (!write(mix.data(), mix.size() * sizeof(float))) return stats;
      written += n;
      stats.frames += n;
    }
    // The sleep starts from now and may run late, but due is counted from start, so a late tick
    // only writes more.
    clock_.sleepUntil(clock_.now() + tick_);
  }
  return stats;
}

FeedStats OpenAndFeed(const std::vector<CaptureOpener>& openers, const FeedWrite& write,
                      const std::atomic<bool>& stop, const SourceProblem& onProblem, FeedClock clock) {
  std::vector<std::unique_ptr<CaptureSource>> sources;
  for (std::size_t i = 0; i < openers.size(); ++i) {
    OpenedCapture opened = openers[i]();
    if (!opened.source && onProblem) onProblem(i, opened.error);
    // Pushed even when null, so indexes match openers and later problems name the right source.
    sources.push_back(std::move(opened.source));
  }
  PcmFeed feed(std::move(sources), std::move(clock));
  return feed.Run(write, stop, onProblem);
}

}  // namespace sound
