#pragma once
// Raw sound for FFmpeg's standard input, written on the clock: FFmpeg reads
// `-f f32le -ar 48000 -ac 2 -i pipe:0` and counts time by samples, so it must
// get 48,000 frames every second whatever the devices deliver. A source that
// delivers nothing (the computer's sound while nothing plays, a device that
// went away) is silence; two sources are summed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sound {

inline constexpr int FeedRate = 48000;
inline constexpr int FeedChannels = 2;
inline constexpr std::size_t FeedFrameBytes = FeedChannels * sizeof(float);

// How a capture device hands over its frames (interleaved, little-endian).
struct DeviceFormat {
  enum class Sample { Float32, Int16, Int24, Int32 };
  Sample sample = Sample::Float32;
  int channels = 2;     // > 0
  int rate = FeedRate;  // frames a second, > 0
  int centre = -1;      // the front centre channel's index, when there is one beyond the first two

  std::size_t FrameBytes() const;
};

// Turns a device's frames into 48 kHz stereo floats: a mono device is heard
// on both sides, a device with more channels gives its first two (front
// left and right) with the front centre (where a film's voices are) on both
// at -3 dB; other rates are resampled linearly, continuing across
// calls so packet borders leave no seam. One thread.
class Converter {
 public:
  explicit Converter(DeviceFormat format);
  // Appends the converted frames to `out` (two floats a frame).
  void Push(const void* data, std::size_t frames, std::vector<float>& out);
  // The device said these frames are silent (its data is not to be read).
  void PushSilence(std::size_t frames, std::vector<float>& out);

 private:
  void pushFrame(float left, float right, std::vector<float>& out);
  DeviceFormat format_;
  double step_;      // input frames per output frame
  double next_ = 1;  // where the next output falls, in input frames after prev_
  float prev_[2] = {0, 0};
};

// Why a source cannot be had or stopped delivering.
struct SourceError {
  bool missing = false;  // no such device (unplugged, none at all)
  std::string text;      // the system's words and code
};

// Where sound comes from: a capture device, or a fake in tests.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Appends what arrived since the last call (48 kHz stereo floats), without
  // waiting. False once the source has failed for good, with `error` set;
  // it is not asked again.
  virtual bool Poll(std::vector<float>& out, SourceError& error) = 0;
};

struct OpenedCapture {
  std::unique_ptr<CaptureSource> source;  // set on success
  SourceError error;                      // otherwise
};
using CaptureOpener = std::function<OpenedCapture()>;
using FeedWrite = std::function<bool(const void*, std::size_t)>;
using SourceProblem = std::function<void(std::size_t index, const SourceError& error)>;

// A source's frames between its arrival and the clock's need of them. Sound
// is taken only once `prime` frames have gathered, so the unevenness of a
// device's packets does not turn into gaps; past `limit` the oldest are
// dropped back to `prime`, so a device whose clock runs fast does not add
// delay. An underrun is silence until `prime` has gathered again.
class JitterQueue {
 public:
  JitterQueue(std::size_t prime, std::size_t limit);
  void Append(const float* stereo, std::size_t frames);
  // Adds `frames` frames of this source (or of silence where it has none)
  // to `mix`.
  void MixInto(float* mix, std::size_t frames);
  std::size_t Queued() const { return (samples_.size() - head_) / FeedChannels; }

 private:
  std::vector<float> samples_;
  std::size_t head_ = 0;  // samples already taken
  std::size_t prime_, limit_;
  bool primed_ = false;
};

// The writer's view of time; the real steady clock by default, virtual in
// tests.
struct FeedClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
  static FeedClock Real();
};

struct FeedStats {
  std::uint64_t frames = 0;  // frames written
};

class PcmFeed {
 public:
  // `sources` may be empty (silence only); `tick` is how often sources are
  // polled and the due frames written.
  explicit PcmFeed(std::vector<std::unique_ptr<CaptureSource>> sources, FeedClock clock = FeedClock::Real(),
                   std::chrono::milliseconds tick = std::chrono::milliseconds(10));

  // From the call on, writes the frames the clock has made due at each tick
  // (f32le, 48 kHz stereo), the sources summed and clipped, until `stop` is
  // set or `write` returns false (FFmpeg went away). A tick missed by a slow
  // write is made up, up to one second's worth; a longer stall starts the
  // schedule afresh instead of bursting. A source that fails is told to
  // `onSourceFailed` once (with its index) and is silence from then on. One
  // thread; the callbacks run on it.
  FeedStats Run(const FeedWrite& write, const std::atomic<bool>& stop,
                const SourceProblem& onSourceFailed = {});

 private:
  void pollSources(const SourceProblem& onSourceFailed);
  std::vector<std::unique_ptr<CaptureSource>> sources_;
  std::vector<JitterQueue> queues_;
  FeedClock clock_;
  std::chrono::milliseconds tick_;
  std::vector<float> scratch_;
};

// Opens each source on the calling thread (a device's objects belong to the
// thread that made them); one that cannot be opened is told to `onProblem`
// and is silence. Then PcmFeed::Run on this thread, until `stop` is set or a
// write fails; the sources are let go here too.
FeedStats OpenAndFeed(const std::vector<CaptureOpener>& openers, const FeedWrite& write,
                      const std::atomic<bool>& stop, const SourceProblem& onProblem,
                      FeedClock clock = FeedClock::Real());

}  // namespace sound
