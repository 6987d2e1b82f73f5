/*
 * Holds the parts of a sound choice that need no audio device: the row's labels, the saved JSON,
 * the list of PulseAudio sources, the FFmpeg arguments and the live row's words. A choice comes
 * from LoadChoice, is narrowed by Resolve to what can be captured, and then becomes arguments in
 * LinuxFragments or WindowsFragments, which both end in Compose. LiveWords later compares the wish
 * with what was captured. Only LoadChoice and SaveChoice reach beyond their arguments, through
 * config.
 */
#include "sound/sound.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace sound {

const std::vector<std::string>& Labels() {
  // Built once, on the first call, so the returned reference stays valid afterwards.
  static const std::vector<std::string> labels{LabelNone, LabelComputer, LabelMic, LabelBoth};
  return labels;
}

std::string LabelOf(Source s) {
  switch (s) {
    case Source::Computer: return LabelComputer;
    case Source::Mic: return LabelMic;
    case Source::Both: return LabelBoth;
    case Source::None: break;
  }
  return LabelNone;
}

Source SourceOfLabel(std::string_view label) {
  if (label == LabelComputer) return Source::Computer;
  if (label == LabelMic) return Source::Mic;
  if (label == LabelBoth) return Source::Both;
  return Source::None;
}

namespace {

// The file's words for the sources; stable, whatever the enum's values.
constexpr const char* kWords[] = {"none", "computer", "mic", "both"};

}  // namespace

std::string EncodeChoice(const Choice& c) {
  nlohmann::ordered_json j;
  // The enum's value is the index into kWords: Source::Both is 3 and is written as "both". A new
  // source needs its word at the matching position.
  j["source"] = kWords[static_cast<int>(c.Source)];
  // The microphone is written only when the source uses one, so saving None or Computer drops the
  // remembered device from the file.
  if (c.UsesMic()) {
    j["mic_id"] = c.Mic.id;
    j["mic_name"] = c.Mic.name;
  }
  // Names come from the system and may hold anything: replaced rather than
  // refused, so a save never fails on them.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Choice> DecodeChoice(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad JSON yields a discarded value, which is no object either, so this one
  // test covers both.
  if (!j.is_object()) return std::nullopt;
  const auto source = j.find("source");
  if (source == j.end() || !source->is_string()) return std::nullopt;
  Choice c;
  bool known = false;
  // The bound must equal the number of words in kWords, and the index found is cast straight back
  // to the enum.
  for (int i = 0; i < 4; ++i) {
    if (source->get<std::string>() == kWords[i]) {
      c.Source = static_cast<Source>(i);
      known = true;
    }
  }
  if (!known) return std::nullopt;
  if (!c.UsesMic()) return c;
  const auto id = j.find("mic_id");
  const auto name = j.find("mic_name");
  // The id is required but the name is not: without a name, FindMic can still match by id.
  if (id == j.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  c.Mic.id = id->get<std::string>();
  if (name != j.end() && name->is_string()) c.Mic.name = name->get<std::string>();
  return c;
}

Choice LoadChoice() {
  const auto bytes = config::LoadBeside(ChoiceFile, MaxChoiceBytes);
  if (!bytes) return {};
  return DecodeChoice(*bytes).value_or(Choice{});
}

platform::MaybeError SaveChoice(const Choice& c) { return config::SaveBeside(ChoiceFile, EncodeChoice(c)); }

// For "* mic0 [USB [2]] (audio)" the marker column is cut off, the first " [" is at 4 and the last
// "]" at 12, giving the id "mic0" and the name "USB [2]". Lines of another shape are skipped, not
// reported.
std::vector<Mic> ParsePulseSources(std::string_view output) {
  std::vector<Mic> mics;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline still counts; start then passes the end and the loop stops.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "* name [description] (audio)": a marker column, then the name up to
    // the description's bracket. Names hold no space; descriptions may hold
    // brackets, so the description ends at the last "]".
    if (line.size() < 3 || (line[0] != ' ' && line[0] != '*') || line[1] != ' ') continue;
    line.remove_prefix(2);
    const std::size_t open = line.find(" [");
    const std::size_t close = line.rfind(']');
    if (open == std::string_view::npos || open == 0 || close == std::string_view::npos || close < open + 2)
      continue;
    const std::string_view id = line.substr(0, open);
    // The cast keeps UTF-8 bytes above 0x7F from comparing as negative and being taken for blanks.
    if (std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) continue;
    // What the computer plays is the other choice, not a microphone.
    if (id.size() >= 8 && id.substr(id.size() - 8) == ".monitor") continue;
    Mic m{std::string(id), std::string(line.substr(open + 2, close - open - 2))};
    // Empty brackets pass the test above, as close equals open + 2; the id then serves as the
    // name.
    if (m.name.empty()) m.name = m.id;
    mics.push_back(std::move(m));
  }
  return mics;
}

// Two passes, so a matching id anywhere in the list wins over an earlier entry with the same name.
// Empty fields of the chosen microphone match nothing, and among equal names the first is taken.
std::optional<Mic> FindMic(const std::vector<Mic>& mics, const Mic& chosen) {
  for (const auto& m : mics) {
    if (!chosen.id.empty() && m.id == chosen.id) return m;
  }
  for (const auto& m : mics) {
    if (!chosen.name.empty() && m.name == chosen.name) return m;
  }
  return std::nullopt;
}

// With Both wished and the microphone gone, the result is Computer with WhyNoMic; with Mic alone
// it is None with the same reason. A server that is down leaves nothing, whatever was wished.
Resolved Resolve(const Choice& wish, const std::vector<Mic>& mics, bool serverUp) {
  if (!wish.Active()) return {wish, {}};
  if (!serverUp) return {Choice{}, WhyNoServer};
  if (!wish.UsesMic()) return {wish, {}};
  Choice got = wish;
  std::string why;
  if (wish.Mic.id.empty() && wish.Mic.name.empty()) {
    why = WhyNoMicChosen;
  } else if (const auto found = FindMic(mics, wish.Mic)) {
    got.Mic = *found;
    return {got, {}};
  } else {
    why = WhyNoMic;
  }
  // The computer's sound goes on without the microphone.
  got.Source = wish.Source == Source::Both ? Source::Computer : Source::None;
  got.Mic = {};
  return {got, why};
}

std::vector<std::string> PulseInput(const std::string& device) {
  // FFmpeg applies input options to the next -i, so the queue size has to stand before it.
  return {"-f", "pulse", "-thread_queue_size", ThreadQueueSize, "-i", device};
}

std::vector<std::string> PcmInput(const std::string& url) {
  // Raw PCM has no header, so FFmpeg must be told the sample format, rate and channels ahead of
  // the -i.
  return {"-f",
          "f32le",
          "-ar",
          std::to_string(SampleRate),
          "-ac",
          std::to_string(Channels),
          "-thread_queue_size",
          ThreadQueueSize,
          "-i",
          url};
}

// One input gets the plain filter chain through -af. Two get
// "amix=inputs=2:duration=longest:normalize=0," in front of the same chain, where normalize=0
// keeps amix from scaling the inputs down.
Fragments Compose(const std::vector<std::vector<std::string>>& inputs) {
  Fragments f;
  if (inputs.empty()) return f;
  for (const auto& in : inputs) f.inputs.insert(f.inputs.end(), in.begin(), in.end());
  // Sound is stamped by its own clock: resampling on the timestamps keeps it
  // beside the picture when the device's clock drifts.
  const std::string watch = "aresample=async=1000,silencedetect=noise=" + std::string(SilenceNoise) +
                            ":duration=" + std::to_string(SilenceSeconds);
  if (inputs.size() == 1) {
    f.outputs = {"-af", watch};
  } else {
    // Unlabelled, amix takes the first unused sound streams, which are the
    // inputs above, and its result is mapped beside the picture.
    f.outputs = {"-filter_complex",
                 "amix=inputs=" + std::to_string(inputs.size()) + ":duration=longest:normalize=0," + watch};
  }
  const std::vector<std::string> encode{"-c:a", "aac",
                                        "-b:a", AudioBitrate,
                                        "-ar",  std::to_string(SampleRate),
                                        "-ac",  std::to_string(Channels)};
  f.outputs.insert(f.outputs.end(), encode.begin(), encode.end());
  return f;
}

Fragments LinuxFragments(const Choice& c) {
  std::vector<std::vector<std::string>> inputs;
  if (c.UsesComputer()) inputs.push_back(PulseInput(PulseComputerDevice));
  // The id is passed on unchecked, so the choice should already have been through Resolve, which
  // fills in the current one.
  if (c.UsesMic()) inputs.push_back(PulseInput(c.Mic.id));
  return Compose(inputs);
}

Fragments WindowsFragments(const Choice& c) {
  if (!c.Active()) return {};
  // A single input even for Both, so Compose takes its -af branch and adds no amix.
  return Compose({PcmInput()});
}

std::string LiveWords(const LiveSound& s, const std::string& live) {
  std::string words = live;
  if (s.wish.Active() && s.got != s.wish) {
    if (!s.got.Active()) {
      words = LiveWithoutSound;
    } else if (s.wish.UsesMic() && !s.got.UsesMic()) {
      words = LiveWithoutMic;
    } else {
      words = LiveWithoutComputer;
    }
    if (!s.why.empty()) words += "（" + s.why + "）";
  }
  // Added on top of a shortage too: Both wished, Computer captured and silent gives
  // LiveWithoutMic, the reason in brackets, then this note. With nothing captured the flag is
  // ignored.
  if (s.got.Active() && s.silent) words += std::string(" · ") + NoteSilent;
  return words;
}

}  // namespace sound
