#pragma once
// Unattended streaming, the pure parts: which choice the tray's "start at
// login" item records from the window, how a recorded choice finds its target
// again, and the texts of a stream that waits to reconnect. No threads; any
// thread.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "autostart/autostart.h"
#include "capture/capture.h"
#include "session/session.h"
#include "winlist/winlist.h"

namespace session {

inline constexpr const char* MenuStartAtLogin = "ログイン時に自動で配信を開始";

// A stream that waits for its next attempt: the status line's start (the
// next attempt's local time follows), the notification when the waiting
// begins, the one when the stream is back, and the one of a resumed stream's
// first start.
inline constexpr const char* StatusWaitingPrefix = "再接続待ち · 次の試行 ";
inline constexpr const char* MsgWaitingToReconnect = "⚠ 配信が途切れたままです。再接続を待っています";
inline constexpr const char* MsgStreamBack = "✓ 配信が再開しました";
inline constexpr const char* MsgResumed = "✓ 配信を自動で開始しました";
inline constexpr const char* MsgAutostartFailedPrefix = "⚠ 自動起動の登録に失敗しました: ";
// Started with "--resume" whose choice cannot be read (said in the row).
inline constexpr const char* MsgResumeProblemPrefix = "⚠ 自動で配信を開始できません: ";

// The choice the window holds: its mode and target (a target mode with
// nothing chosen refuses with that mode's message) and its GPU box; no mode
// is the whole desktop. Without a saved key (`savedKey` trimmed empty) or
// with one that would change the address, the start press's refusal.
std::variant<autostart::Choice, std::string> ChoiceFromWindow(const std::string& savedKey,
                                                              const StartInput& in);

// The window's form that shows a recorded choice, so that a resumed stream
// reads in the window as the user chose it: its mode, its target (to be
// selected once the mode's list is in) and the GPU box. The key is left out.
StartInput FormOfChoice(const autostart::Choice& c);

// The target of a recorded choice among the targets present now, or why it
// is not there (Japanese, names the missing target).
std::variant<capture::Target, std::string> ResolveChoice(const autostart::Choice& c,
                                                         const TargetSource& targets);

// The tray's start-at-login mark: checked only when the login's registration
// would start this very program (autostart::ThisProgram) with a valid choice.
// Reads the registration and the choice file; UI thread.
bool StartAtLoginMark();

// The tray's start-at-login item chosen while its mark read `wasChecked`:
// unchecked, it registers this program with the window's choice (refusals
// and failures said through the session, in the row and, while the window is
// hidden, notified), which also repairs a registration of another copy or of
// a program that is gone; checked, it removes the registration. Returns the
// mark to show afterwards. UI thread.
bool ChooseStartAtLogin(Session& s, bool wasChecked, const StartInput& input);

// StatusWaitingPrefix and the local time of `next` as HH:MM:SS.
std::string WaitingStatusText(std::chrono::system_clock::time_point next);

}  // namespace session
