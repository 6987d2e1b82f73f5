#pragma once
// Sound beside the picture: what the user chose (nothing, the computer's
// sound, a microphone, or both mixed), where that choice is kept, the
// microphones there are, and the FFmpeg arguments a line gains for it.
//
// Sound is opt-in. With Source::None nothing here adds a single argument:
// every command line stays exactly what it is without sound. Sound never
// costs the picture: what cannot be had is left out of the launch (Resolve)
// and the reason is shown, while the picture streams.
//
// How each platform captures:
//  - Linux: FFmpeg's PulseAudio input (PipeWire serves the same interface).
//    The computer's sound is the default output's monitor
//    (PulseComputerDevice); a microphone is a source by its name (Mic::id).
//    Both are mixed by FFmpeg (amix).
//  - Windows: FFmpeg cannot capture what the computer plays, so the program
//    captures it (WASAPI loopback) and writes raw PCM to FFmpeg's standard
//    input: f32le, SampleRate, Channels, interleaved, on the clock (silence
//    written while nothing plays). The microphone comes through the same
//    feeder (WASAPI capture of Mic::id); with Source::Both the feeder mixes
//    the two into the one stream. See PcmSource.
//
// Everything here is pure unless it says otherwise.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace sound {

enum class Source : std::int64_t {
  None = 0,      // no sound: the default
  Computer = 1,  // what the computer plays
  Mic = 2,       // one input device
  Both = 3,      // the computer's sound and the microphone, mixed
};

// One input device as the system names it.
struct Mic {
  std::string id;    // the system's stable name: a PulseAudio source name; a WASAPI endpoint id
  std::string name;  // what the user reads in the list (the device's description)

  friend bool operator==(const Mic&, const Mic&) = default;
};

struct Choice {
  sound::Source Source = Source::None;
  // The microphone for Mic and Both (ignored otherwise); its name is kept
  // so the list can show it while the device is absent, and so a device
  // whose id changed (plugged into another port) is found again by name.
  sound::Mic Mic;

  bool Active() const { return Source != Source::None; }
  bool UsesComputer() const { return Source == Source::Computer || Source == Source::Both; }
  bool UsesMic() const { return Source == Source::Mic || Source == Source::Both; }

  friend bool operator==(const Choice&, const Choice&) = default;
};

// ---- The window's row ------------------------------------------------------

inline constexpr const char* RowLabel = "音声";
inline constexpr const char* LabelNone = "なし";
inline constexpr const char* LabelComputer = "パソコンの音";
inline constexpr const char* LabelMic = "マイク";
inline constexpr const char* LabelBoth = "パソコンの音とマイク";
// The microphone list's entry when the system offers none.
inline constexpr const char* EntryNoMic = "（マイクが見つかりません）";

// The four labels in the row's order (None, Computer, Mic, Both).
const std::vector<std::string>& Labels();
// The label of a source, and the source of a label (an unknown label is None).
std::string LabelOf(Source s);
Source SourceOfLabel(std::string_view label);

// ---- The saved choice -------------------------------------------------------

// Kept owner-only beside config.json, never inside it (config.json keeps its
// exact one-member form): {"source":"mic","mic_id":"...","mic_name":"..."}.
inline constexpr const char* ChoiceFile = "sound.json";
inline constexpr std::size_t MaxChoiceBytes = 8 * 1024;

// The file's text for a choice, and the choice of a file's text (nullopt
// when it is not one: bad JSON, an unknown source, a Mic/Both without a
// microphone id).
std::string EncodeChoice(const Choice& c);
std::optional<Choice> DecodeChoice(std::string_view text);

// The saved choice; None when none is saved or it cannot be read. Any thread.
Choice LoadChoice();
// Saves the choice (replacing the file; None is saved too, so a later
// start at login knows it). Any thread; not safe against a concurrent save.
platform::MaybeError SaveChoice(const Choice& c);

// ---- Microphones -----------------------------------------------------------

// The microphones the system offers now, in its order, without the outputs'
// monitors. Linux: the sound server's sources as `ffmpeg -sources pulse`
// prints them (run bounded, ~5 s at most; no audio library is linked);
// an empty list when there is no sound server. Windows: the active WASAPI
// capture endpoints. Blocks: call it off the UI thread (the target refresh
// task). `ffmpeg` is the program to ask (ffmpeg::FFmpegPath()).
std::vector<Mic> ListMicrophones(const std::filesystem::path& ffmpeg);

// The sources in `ffmpeg -sources pulse` output ("* name [description]" per
// line, the default marked with '*'), monitors left out. Pure.
std::vector<Mic> ParsePulseSources(std::string_view output);

// The entry of `mics` that is the chosen microphone: by id, else by name.
std::optional<Mic> FindMic(const std::vector<Mic>& mics, const Mic& chosen);

// ---- What a launch can have ------------------------------------------------

// Why the chosen sound (or a part of it) is left out of a launch.
inline constexpr const char* WhyNoMic = "マイクが見つかりません";
inline constexpr const char* WhyNoServer = "サウンドサーバーに接続できません";
inline constexpr const char* WhyNoMicChosen = "マイクが選ばれていません";
// FFmpeg lost the sound input while streaming (a device unplugged).
inline constexpr const char* WhyLost = "音声の入力が途切れました";

struct Resolved {
  Choice choice;    // what the launch captures (None, or all or part of the wish)
  std::string why;  // why something chosen was left out; empty when nothing was
};

// What of `wish` can be captured given the microphones there are now
// (`mics`: ListMicrophones; `serverUp`: the sound server answered). A
// microphone found by name gets its current id. Pure.
Resolved Resolve(const Choice& wish, const std::vector<Mic>& mics, bool serverUp);

// Resolve with the system's state, asked now (Linux: one bounded
// `ffmpeg -sources pulse`; Windows: nothing is asked, the feeder's open
// decides: returns `wish`). Blocks; call it on the launch's thread, right
// before building the line, at every launch (a restart and a recovery try
// the whole wish again).
Resolved ResolveNow(const Choice& wish, const std::filesystem::path& ffmpeg);

// ---- Line fragments --------------------------------------------------------

inline constexpr int SampleRate = 48000;
inline constexpr int Channels = 2;
inline constexpr const char* AudioBitrate = "128k";
// Sound inputs beside a picture input need a longer queue than FFmpeg's 8
// packets, or FFmpeg blocks and warns.
inline constexpr const char* ThreadQueueSize = "1024";
// The default output's monitor. Not "@DEFAULT_MONITOR@": pipewire-pulse
// (0.3.65 here) takes that for the default source, the microphone.
inline constexpr const char* PulseComputerDevice = "@DEFAULT_SINK@.monitor";
// How long the sound must stay below SilenceNoise before FFmpeg says so
// (silencedetect's "silence_start"), and the level counted as silent.
inline constexpr int SilenceSeconds = 30;
inline constexpr const char* SilenceNoise = "-60dB";

// What a line gains for sound. `inputs` follow the picture's input (before
// any output option); `outputs` follow the picture's encoder arguments,
// before "-f flv <address>". Both empty without sound.
struct Fragments {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;

  bool empty() const { return inputs.empty() && outputs.empty(); }
  friend bool operator==(const Fragments&, const Fragments&) = default;
};

// One PulseAudio input: "-f pulse -thread_queue_size 1024 -i <device>".
std::vector<std::string> PulseInput(const std::string& device);
// Raw PCM as the Windows feeder writes it: "-f f32le -ar 48000 -ac 2
// -thread_queue_size 1024 -i <url>" (url "pipe:0": standard input).
std::vector<std::string> PcmInput(const std::string& url = "pipe:0");

// The fragments for one or two sound inputs (each as PulseInput/PcmInput
// give it): two are mixed with amix; the sound is resampled on its
// timestamps, watched with silencedetect, and encoded as AAC (FFmpeg's own
// encoder) at SampleRate, Channels, AudioBitrate. No inputs: empty.
Fragments Compose(const std::vector<std::vector<std::string>>& inputs);

// The Linux fragments of a resolved choice: the monitor and/or the
// microphone's source, through PulseAudio. None: empty.
Fragments LinuxFragments(const Choice& c);
// The Windows fragments of a resolved choice: one PCM input on standard
// input, which the feeder (PcmSource) fills with the chosen sound. None:
// empty.
Fragments WindowsFragments(const Choice& c);

// ---- The Windows feeder ----------------------------------------------------

// Captures the chosen sound in the program and writes it as FFmpeg's PCM
// input (PcmInput's format: f32le, SampleRate, Channels, interleaved).
// Implemented per platform (pcm_source_win32.cpp; elsewhere none exists).
class PcmSource {
 public:
  virtual ~PcmSource() = default;
  // Writes PCM until `stop` is set or `write` fails (FFmpeg ended). Writes
  // on the clock: silence while the source delivers nothing (loopback is
  // quiet while nothing plays), so the sound keeps pace with the picture.
  // Runs on a thread of its own for the launch's life; returns promptly
  // once `stop` is set.
  virtual void Run(const std::function<bool(const std::uint8_t*, std::size_t)>& write,
                   const std::atomic<bool>& stop) = 0;
};

// Opens the capture of a resolved choice (Computer, Mic or Both, mixed).
// nullptr with *why (Japanese, for the row; the tooltip adds the system's
// code) when it cannot: the launch then goes without sound. When only one of
// Both can be had, the source captures that one and *why says why the other
// is missing. `got` (when given) is set to what the source captures (None
// without one). Called on the launch's thread right before each launch.
// Linux: always nullptr, `why` and `got` untouched (FFmpeg captures there).
std::unique_ptr<PcmSource> OpenPcmSource(const Choice& c, std::string* why, Choice* got = nullptr);

// ---- What the row says -----------------------------------------------------

// The words a live row starts with instead of "配信中" when the launch goes
// without all of the chosen sound, and the note when the sound has been
// silent for SilenceSeconds.
inline constexpr const char* LiveWithoutSound = "音声なしで配信中";
inline constexpr const char* LiveWithoutMic = "マイクなしで配信中";
inline constexpr const char* LiveWithoutComputer = "パソコンの音なしで配信中";
inline constexpr const char* NoteSilent = "音声が30秒以上無音です";

// The sound's part of a live stream's state, as the session knows it.
struct LiveSound {
  Choice wish;          // what the user chose
  Choice got;           // what the current launch captures
  std::string why;      // why `got` lacks part of `wish` (Resolve's, the feeder's, or FFmpeg's)
  bool silent = false;  // silencedetect says the captured sound is silent
};

// The live row's leading words: "配信中" when all went well (or no sound
// was chosen), else LiveWithout...（why）; with " · " NoteSilent appended
// while silent. `live` is what the row says without sound ("配信中").
std::string LiveWords(const LiveSound& s, const std::string& live);

}  // namespace sound
