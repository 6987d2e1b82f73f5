// The sound row: the choice, its microphones, and what the live row says of
// the sound the current launch captures. The sound module decides; this
// only carries its answers between the window and the stream.

#include "session/session_impl.h"

namespace session {

namespace {

std::vector<std::string> micEntries(const std::vector<sound::Mic>& mics, const sound::Choice& c) {
  std::vector<std::string> entries;
  for (const auto& m : mics) entries.push_back(m.name);
  // A chosen microphone that is absent now stays readable in the list (the
  // start says it is missing, and streams without it).
  if (c.UsesMic() && !c.Mic.name.empty() && !sound::FindMic(mics, c.Mic)) entries.push_back(c.Mic.name);
  return entries;
}

}  // namespace

void Session::Impl::showSound() {
  std::vector<sound::Mic> mics;
  {
    std::lock_guard lock(lists->mu);
    mics = lists->mics;
  }
  const auto entries = micEntries(mics, soundChoice);
  view.ShowSound(sound::LabelOf(soundChoice.Source), entries,
                 soundChoice.UsesMic() ? soundChoice.Mic.name : "", soundChoice.UsesMic());
}

// Listed on a task of its own: FFmpeg answers within its bound, and the
// target list need not wait for it. Only while the choice takes a
// microphone: the listing runs FFmpeg, which at start-up would hold up the
// window on a small machine for a list nobody looks at.
void Session::Impl::refreshMics() {
  if (!deps.microphones || !soundChoice.UsesMic()) return showSound();
  std::uint64_t gen;
  {
    std::lock_guard lock(lists->mu);
    gen = ++lists->micGen;
  }
  std::thread([list = deps.microphones, gen, lists = lists, g = gate, this] {
    auto mics = list();
    g->post([this, gen, lists, mics = std::move(mics)] {
      {
        std::lock_guard lock(lists->mu);
        if (gen != lists->micGen) return;
        lists->mics = mics;
      }
      // A microphone chosen before any was listed: the first there is, as a
      // choice made from the list would have taken.
      if (!locked && !shutDown && soundChoice.UsesMic() && soundChoice.Mic.id.empty() &&
          soundChoice.Mic.name.empty() && !mics.empty()) {
        sound::Choice c = soundChoice;
        c.Mic = mics.front();
        return choose(c);
      }
      showSound();
    });
  }).detach();
}

// The sound of the current launch, as its FFmpeg has shown it.
sound::LiveSound Session::Impl::liveSound() const {
  const ffmpeg::Health h = deps.streamMgr->CurrentHealth();
  return {streamCfg.Sound, h.Sound.choice, h.Sound.why, h.Silent};
}

// The live row with what it says of the sound in place of its first words.
std::string Session::Impl::withSound(const std::string& liveText) const {
  const std::string live = ffmpeg::String(ffmpeg::StateStreaming);
  if (!streamCfg.Sound.Active() || liveText.rfind(live, 0) != 0) return liveText;
  return sound::LiveWords(liveSound(), live) + liveText.substr(live.size());
}

// The tooltip's line of the sound: what FFmpeg said when it lost it.
std::string Session::Impl::soundTip() const {
  if (!streamCfg.Sound.Active()) return {};
  const ffmpeg::Health h = deps.streamMgr->CurrentHealth();
  if (!h.SoundCause.empty()) return "\n" + h.SoundCause;
  return h.Sound.why.empty() ? std::string() : "\n" + h.Sound.why;
}

void Session::SoundChanged(const std::string& sourceLabel, const std::string& micEntry) {
  Impl& m = *impl_;
  if (m.locked || m.shutDown) return;
  sound::Choice c;
  c.Source = sound::SourceOfLabel(sourceLabel);
  if (c.UsesMic()) {
    std::lock_guard lock(m.lists->mu);
    for (const auto& mic : m.lists->mics) {
      if (mic.name == micEntry) c.Mic = mic;
    }
    // The absent microphone the list still shows, or the first there is.
    if (c.Mic.id.empty() && micEntry == m.soundChoice.Mic.name) c.Mic = m.soundChoice.Mic;
    if (c.Mic.id.empty() && micEntry.empty() && !m.lists->mics.empty()) c.Mic = m.lists->mics.front();
  }
  const bool listed = m.soundChoice.UsesMic();
  m.choose(c);
  // The list as it is now, once the choice first needs it.
  if (c.UsesMic() && !listed) m.refreshMics();
}

// Takes `c` as the sound choice: shown, and saved when it changed.
void Session::Impl::choose(const sound::Choice& c) {
  const bool changed = c != soundChoice;
  soundChoice = c;
  showSound();
  if (!changed || !deps.saveSound) return;
  if (const platform::MaybeError err = deps.saveSound(c)) {
    showTemp(std::string(MsgSoundNotSaved) + ": " + err->message(), FailureDuration, /*holds=*/false);
  }
}

const sound::Choice& Session::Sound() const { return impl_->soundChoice; }

}  // namespace session
