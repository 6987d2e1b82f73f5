// The sound choice's pure parts: the row's labels, the file's text, the
// microphones FFmpeg lists, what a launch can have, the line fragments and
// what the live row says.
#include "sound/sound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sound::Choice;
using sound::Mic;
using sound::Source;

// Feeds hand-written values to the sound functions and compares the results with literal strings,
// argument lists and choices, so a changed word or argument order fails here. The tests follow a
// choice along its way: to and from labels and saved text, matched against the microphones found,
// turned into FFmpeg arguments, and put into words for the live row. The helper builds a choice
// from a source, an id and a name, in that order.
Choice mic(Source s, std::string id, std::string name) {
  return Choice{s, Mic{std::move(id), std::move(name)}};
}

TEST(SoundLabels, EveryLabelNamesItsSourceAndUnknownOnesMeanNone) {
  ASSERT_EQ(sound::Labels(),
            (std::vector<std::string>{"なし", "パソコンの音", "マイク", "パソコンの音とマイク"}));
  // Going to the label and back also proves that the four labels differ from each other.
  for (Source s : {Source::None, Source::Computer, Source::Mic, Source::Both}) {
    EXPECT_EQ(sound::SourceOfLabel(sound::LabelOf(s)), s);
  }
  EXPECT_EQ(sound::SourceOfLabel(""), Source::None);
  // The trailing space makes this a different string: a label has to match whole, without
  // trimming, and a miss falls back to None.
  EXPECT_EQ(sound::SourceOfLabel("マイク "), Source::None);
}

TEST(SoundChoiceText, EveryChoiceReadsBackAsItWas) {
  // The last choice has a quote and a backslash in its id and quotes in its name, so it only reads
  // back if the encoder escapes both.
  for (const Choice& c :
       {Choice{}, Choice{Source::Computer, {}}, mic(Source::Mic, "alsa_input.usb", "USB マイク"),
        mic(Source::Both, "src\"\\x", "name with \"quotes\"")}) {
    EXPECT_EQ(sound::DecodeChoice(sound::EncodeChoice(c)), c) << sound::EncodeChoice(c);
  }
  // A microphone kept from an earlier choice is not written for the
  // computer's sound alone.
  EXPECT_EQ(sound::DecodeChoice(sound::EncodeChoice(mic(Source::Computer, "a", "b"))),
            (Choice{Source::Computer, {}}));
}

TEST(SoundChoiceText, AnythingElseIsNoChoice) {
  // The rows cover text that is not an object, a source of the wrong type or unknown, a microphone
  // source whose id is missing, empty or not a string, and an object without its closing brace.
  // Both needs an id just as Mic does.
  for (const char* bad : {"", "null", "[]", "{}", R"({"source":3})", R"({"source":"loud"})",
                          R"({"source":"mic"})", R"({"source":"both","mic_id":""})",
                          R"({"source":"mic","mic_id":7})", R"({"source":"mic","mic_id":"x")"}) {
    EXPECT_EQ(sound::DecodeChoice(bad), std::nullopt) << bad;
  }
  // The id alone is enough; a missing name reads as empty.
  EXPECT_EQ(sound::DecodeChoice(R"({"source":"mic","mic_id":"x"})"), mic(Source::Mic, "x", ""));
}

// What FFmpeg 5.1 prints for `-sources pulse` with PipeWire's server: the
// outputs' monitors are not microphones.
constexpr const char* kSources =
    "Auto-detected sources for pulse:\n"
    "  speakers.monitor [Monitor of speakers] (none)\n"
    "* alsa_input.pci-0000_00_1f.3.analog-stereo [Built-in Audio Analog Stereo] (none)\n"
    "  mic [Mic] (none)\r\n"
    "  bluez_input.00:11 [Headset [HFP]] (none)\n"
    "  odd\n"
    "  no-description []\n";

// The heading and the line "odd", which has no brackets, give nothing. The leading star and the
// carriage return are dropped. A description may hold brackets itself: "[Headset [HFP]]" gives
// "Headset [HFP]". Empty brackets make the id serve as the name.
TEST(SoundMicrophones, FFmpegsListGivesTheSourcesWithoutMonitors) {
  EXPECT_EQ(sound::ParsePulseSources(kSources),
            (std::vector<Mic>{{"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
                              {"mic", "Mic"},
                              {"bluez_input.00:11", "Headset [HFP]"},
                              {"no-description", "no-description"}}));
  EXPECT_TRUE(
      sound::ParsePulseSources("Auto-detected sources for pulse:\nCannot list sources: Generic error\n")
          .empty());
}

// A microphone is looked for by id first and then by name, so usb-8 with a known name resolves to
// usb-7. The result carries the listed id and name, not the wished ones: the name "x" comes back
// as the one in mics. Without a server even a listed microphone is dropped, while a missing
// microphone costs Both only its microphone half.
TEST(SoundResolve, WhatCannotBeHadIsLeftOutWithItsReason) {
  const std::vector<Mic> mics{{"usb-7", "USB マイク"}, {"builtin", "内蔵マイク"}};
  struct Case {
    const char* what;
    Choice wish;
    bool serverUp;
    Choice got;
    const char* why;
  };
  const Case cases[] = {
      {"none asks nothing", {}, false, {}, ""},
      {"the computer's sound", {Source::Computer, {}}, true, {Source::Computer, {}}, ""},
      {"no sound server", mic(Source::Both, "usb-7", "USB マイク"), false, {}, sound::WhyNoServer},
      {"the microphone by id", mic(Source::Mic, "usb-7", "x"), true, mic(Source::Mic, "usb-7", "USB マイク"),
       ""},
      {"a new id, the same name", mic(Source::Mic, "usb-8", "USB マイク"), true,
       mic(Source::Mic, "usb-7", "USB マイク"), ""},
      {"a missing microphone", mic(Source::Mic, "gone", "外したマイク"), true, {}, sound::WhyNoMic},
      {"both without the microphone",
       mic(Source::Both, "gone", "外したマイク"),
       true,
       {Source::Computer, {}},
       sound::WhyNoMic},
      {"a microphone never chosen", {Source::Mic, {}}, true, {}, sound::WhyNoMicChosen},
  };
  for (const Case& c : cases) {
    const sound::Resolved r = sound::Resolve(c.wish, mics, c.serverUp);
    EXPECT_EQ(r.choice, c.got) << c.what;
    EXPECT_EQ(r.why, c.why) << c.what;
  }
}

TEST(SoundFragments, NoSoundAddsNothing) {
  EXPECT_TRUE(sound::LinuxFragments({}).empty());
  EXPECT_TRUE(sound::WindowsFragments({}).empty());
  EXPECT_TRUE(sound::Compose({}).empty());
}

TEST(SoundFragments, EachChoiceReadsItsDevicesAndEncodesAac) {
  using V = std::vector<std::string>;
  const V encode{"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"};
  // The 30 here is the same half minute that the live row's silence message speaks of, so the two
  // have to change together.
  const std::string watch = "aresample=async=1000,silencedetect=noise=-60dB:duration=30";
  // Takes its first list by value, so monitor and source stay unchanged for the later
  // expectations.
  auto with = [&](V first, const V& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const V monitor{"-f", "pulse", "-thread_queue_size", "1024", "-i", "@DEFAULT_SINK@.monitor"};
  const V source{"-f", "pulse", "-thread_queue_size", "1024", "-i", "alsa_input.usb"};

  const auto computer = sound::LinuxFragments({Source::Computer, {}});
  EXPECT_EQ(computer.inputs, monitor);
  EXPECT_EQ(computer.outputs, with({"-af", watch}, encode));

  const auto mic1 = sound::LinuxFragments(mic(Source::Mic, "alsa_input.usb", "USB"));
  EXPECT_EQ(mic1.inputs, source);
  EXPECT_EQ(mic1.outputs, with({"-af", watch}, encode));

  // Two inputs have to be joined in a -filter_complex graph, since -af filters a single stream.
  // With normalize=0 amix does not scale the inputs down, so neither source gets quieter because
  // the other is there.
  const auto both = sound::LinuxFragments(mic(Source::Both, "alsa_input.usb", "USB"));
  EXPECT_EQ(both.inputs, with(monitor, source));
  EXPECT_EQ(both.outputs,
            with({"-filter_complex", "amix=inputs=2:duration=longest:normalize=0," + watch}, encode));

  // Windows: the feeder's one PCM stream on standard input, whatever it
  // carries.
  const V pcm{"-f", "f32le", "-ar", "48000", "-ac", "2", "-thread_queue_size", "1024", "-i", "pipe:0"};
  for (const Choice& c : {Choice{Source::Computer, {}}, mic(Source::Both, "{0.0.1}", "Mic")}) {
    const auto win = sound::WindowsFragments(c);
    EXPECT_EQ(win.inputs, pcm);
    // Both uses plain -af here, without amix, because there is only one input to filter.
    EXPECT_EQ(win.outputs, with({"-af", watch}, encode));
  }
}

TEST(SoundLiveWords, TheRowSaysWhatSoundIsMissingAndWhy) {
  const Choice both = mic(Source::Both, "m", "Mic");
  const Choice computer{Source::Computer, {}};
  struct Case {
    sound::LiveSound s;
    const char* want;
  };
  // Each row gives the wished choice, the choice got, the reason and the silence flag. What is
  // wished but not got is named as missing, the reason follows in brackets unless it is empty, and
  // the silence note comes last.
  const Case cases[] = {
      {{{}, {}, "", false}, "配信中"},
      {{both, both, "", false}, "配信中"},
      {{both, both, "", true}, "配信中 · 音声が30秒以上無音です"},
      {{mic(Source::Mic, "m", "Mic"), {}, sound::WhyNoMic, false},
       "音声なしで配信中（マイクが見つかりません）"},
      {{both, computer, sound::WhyNoMic, true},
       "マイクなしで配信中（マイクが見つかりません） · 音声が30秒以上無音です"},
      {{both, mic(Source::Mic, "m", "Mic"), "", false}, "パソコンの音なしで配信中"},
      // Nothing captured: nothing can be silent.
      {{computer, {}, sound::WhyNoServer, true}, "音声なしで配信中（サウンドサーバーに接続できません）"},
  };
  for (const Case& c : cases) EXPECT_EQ(sound::LiveWords(c.s, "配信中"), c.want);
}

}  // namespace
