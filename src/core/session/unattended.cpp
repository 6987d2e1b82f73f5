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
  return StartAtLoginMark();
}

std::string WaitingStatusText(std::chrono::system_clock::time_point next) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(next);
  // UI thread only: localtime's buffer is shared.
  const std::tm* tm = std::localtime(&tt);
  char buf[16] = "--:--:--";
  if (tm != nullptr) std::strftime(buf, sizeof buf, "%H:%M:%S", tm);
  return std::string(StatusWaitingPrefix) + buf;
}

}  // namespace session
