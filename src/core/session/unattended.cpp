/*
 * Carries a stream choice from the window into the login registration and back: a form becomes a
 * choice or a refusal text, a choice becomes a form again, and its target is looked up by name
 * among those present. The menu item's handler registers or unregisters, then reads the mark
 * afresh. The rest turns a failure into a brief reason and builds the waiting row from a reason
 * and a clock time, counting and cutting text by UTF-8 characters, not bytes.
 */
#include "session/unattended.h"

#include <algorithm>
#include <ctime>

#include "session/decisions.h"

namespace session {

std::variant<autostart::Choice, std::string> ChoiceFromWindow(const std::string& savedKey,
                                                              const StartInput& in) {
  const std::string key = TrimKey(savedKey);
  if (key.empty()) return std::string(MsgNoKey);
  if (KeyChangesAddress(key)) return std::string(MsgBadKey);
  autostart::Choice c;
  c.nvenc = in.useNVENC;
  const TargetKind kind = KindOfMode(in.mode);
  // nvenc is set before this return, so the whole desktop carries the GPU box too, while kind and
  // target keep their defaults.
  if (kind == TargetKind::None) return c;
  if (NothingChosen(kind, in.selectedTarget)) {
    switch (kind) {
      case TargetKind::Monitor: return std::string(MsgNoMonitor);
      case TargetKind::Window: return std::string(MsgNoWindow);
      default: return std::string(MsgNoCamera);
    }
  }
  c.kind = kind == TargetKind::Monitor  ? autostart::Kind::Monitor
           : kind == TargetKind::Window ? autostart::Kind::Window
                                        : autostart::Kind::Camera;
  c.target = in.selectedTarget;
  return c;
}

StartInput FormOfChoice(const autostart::Choice& c) {
  StartInput in;
  switch (c.kind) {
    case autostart::Kind::Desktop: in.mode = ModeDesktop; break;
    case autostart::Kind::Monitor: in.mode = ModeMonitor; break;
    case autostart::Kind::Window: in.mode = ModeWindow; break;
    case autostart::Kind::Camera: in.mode = ModeCamera; break;
  }
  if (c.kind != autostart::Kind::Desktop) in.selectedTarget = c.target;
  in.useNVENC = c.nvenc;
  return in;
}

std::variant<capture::Target, std::string> ResolveChoice(const autostart::Choice& c,
                                                         const TargetSource& targets) {
  capture::Target t;
  switch (c.kind) {
    case autostart::Kind::Desktop: return t;
    case autostart::Kind::Monitor:
      if (auto m = MonitorTarget(targets.monitors(), c.target)) return *m;
      return "モニター「" + c.target + "」が見つかりません";
    case autostart::Kind::Window:
      for (const auto& w : targets.windows()) {
        // Titles must match exactly and the first match wins; the handle comes from the present
        // listing, since the choice gives only the title.
        if (w.Title == c.target) {
          t.Mode = capture::TargetWindow;
          t.WindowTitle = w.Title;
          t.WindowHandle = w.HWND;
          return t;
        }
      }
      return "ウィンドウ「" + c.target + "」が見つかりません";
    case autostart::Kind::Camera: {
      const auto cams = targets.cameras();
      if (std::find(cams.begin(), cams.end(), c.target) == cams.end())
        return "カメラ「" + c.target + "」が見つかりません";
      t.Mode = capture::TargetCamera;
      t.WindowTitle = c.target;
      return t;
    }
  }
  return t;
}

bool StartAtLoginMark() {
  const auto self = autostart::ThisProgram();
  const auto* program = std::get_if<std::filesystem::path>(&self);
  return program != nullptr && autostart::Registered(*program).has_value();
}

bool ChooseStartAtLogin(Session& s, bool wasChecked, const StartInput& input) {
  if (!wasChecked) {
    // Without a choice nothing is registered, and the mark is still read again below.
    if (const auto choice = s.AutostartChoice(input)) {
      const auto self = autostart::ThisProgram();
      platform::MaybeError err;
      if (const auto* why = std::get_if<platform::Error>(&self)) {
        err = *why;
      } else {
        err = autostart::Register(std::get<std::filesystem::path>(self), *choice);
      }
      if (err) s.ShowRefusal(MsgAutostartFailedPrefix + err->message());
    }
  } else if (const platform::MaybeError err = autostart::Unregister()) {
    s.ShowRefusal(MsgAutostartFailedPrefix + err->message());
  }
  // Read back, so after a failure the item shows what is registered, not what was asked for.
  return StartAtLoginMark();
}

std::string WaitReason(const std::string& why, const std::string& cause) {
  if (why == CauseRefused || why == CauseNoAnswer) return why;
  std::string lower;
  // Only ASCII letters are lowered, so multibyte text passes unchanged and the match does not
  // depend on the locale.
  for (char c : cause) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr const char* kConnection[] = {"connection refused", "connection timed out", "timed out",
                                                "network is unreachable", "no route to host", "failed to resolve",
                                                "name or service not known", "connection reset",
                                                "host is unreachable", "error number -138"};
  for (const char* w : kConnection) {
    if (lower.find(w) != std::string::npos) return CauseNoConnection;
  }
  return why;
}

std::string ClockText(std::chrono::system_clock::time_point next) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(next);
  // UI thread only: localtime's buffer is shared.
  const std::tm* tm = std::localtime(&tt);
  // Stays as it is when the time cannot be converted; HH:MM:SS and its terminator take 9 of the 16
  // bytes.
  char buf[16] = "--:--:--";
  if (tm != nullptr) std::strftime(buf, sizeof buf, "%H:%M:%S", tm);
  return buf;
}

namespace {

std::size_t charCount(const std::string& s) {
  std::size_t n = 0;
  // Continuation bytes look like 10xxxxxx and are not counted, so "「a", four bytes long, counts as
  // 2.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `n` characters of `s`, never cut inside a character's bytes,
// with "…" when something was left out.
std::string firstChars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // True at the start of character n + 1: "abc" with n = 2 gives "ab…", while a string of
    // exactly n characters comes back whole.
    if (chars++ == n) return s.substr(0, i) + "…";
  }
  return s;
}

}  // namespace

std::string WaitingStatusText(const std::string& why, std::chrono::system_clock::time_point next) {
  std::string brief = why;
  const std::size_t total = charCount(why);
  if (total > StatusReasonChars) {
    // A long name in 「」 is shortened, so the words around it stay.
    const auto open = why.find("「");
    const auto close = open == std::string::npos ? open : why.find("」", open);
    if (close != std::string::npos) {
      const std::string name = why.substr(open + 3, close - open - 3);
      const std::size_t around = total - charCount(name);
      // With 60 characters of which 45 are the name, around is 15 and 25 of the name stay; the
      // floor of 4 holds when the words around it use up the room.
      const std::size_t keep = around + 4 < StatusReasonChars ? StatusReasonChars - around : 4;
      brief = why.substr(0, open + 3) + firstChars(name, keep) + why.substr(close);
    }
    // One over is allowed for the "…" of a shortened name: 15 + 25 + 1 = 41 passes. A longer text,
    // with or without brackets, is cut from its end.
    if (charCount(brief) > StatusReasonChars + 1) brief = firstChars(brief, StatusReasonChars);
  }
  return brief + StatusNextAttempt + ClockText(next);
}

}  // namespace session
