#pragma once
// Unattended streaming, the pure parts: which choice the tray's "start at
// login" item records from the window, how a recorded choice finds its target
// again, and the texts of a stream that waits to reconnect. No threads; any
// thread.

#include <chrono>
#include <cstddef>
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

// A stream that waits for its next attempt. The row says why, briefly, and
// the next attempt's local time: "<why> · 次の試行 12:34:56"; the tooltip
// says what waits (a stream that dropped, or one resumed at login that has
// not started yet), why at length, and the time.
inline constexpr const char* StatusNextAttempt = " · 次の試行 ";
inline constexpr const char* TipWaitingDropped = "配信が途切れ、再接続を待っています";
inline constexpr const char* TipWaitingResumed = "ログインしてから配信をまだ開始できていません";
inline constexpr const char* TipNextAttempt = "次の試行 ";
// Why an attempt failed when FFmpeg could not reach the service.
inline constexpr const char* CauseNoConnection = "配信サービスに接続できません";
// Notifications: the waiting of a dropped stream begins; a resumed stream
// has not started after its first attempts (followed by why); the service
// refused the key (once; the attempts go on, as a server may still hold the
// previous publish for a while); the stream is back; a resumed stream's
// first start.
inline constexpr const char* MsgWaitingToReconnect = "⚠ 配信が途切れたままです。再接続を待っています";
inline constexpr const char* MsgNotStartedSinceLoginPrefix = "⚠ ログインしてから配信をまだ開始できていません: ";
inline constexpr const char* MsgKeyRefusedKeepTrying =
    "⚠ 配信サービスがストリームキーを受け付けませんでした。試行を続けます";
inline constexpr const char* MsgStreamBack = "✓ 配信が再開しました";
inline constexpr const char* MsgResumed = "✓ 配信を自動で開始しました";
// A resumed stream that has not published this long after its resume is
// notified, with why.
inline constexpr auto ResumeNoticeAfter = std::chrono::seconds(60);
// The most characters of the reason the row shows; the tooltip has it all.
inline constexpr std::size_t StatusReasonChars = 40;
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

// Why an attempt failed, briefly, for the row: the service's refusal and a
// connection FFmpeg could not make (its `cause` says so) in those words,
// else `why` itself. Pure.
std::string WaitReason(const std::string& why, const std::string& cause);

// The row of a waiting stream: `why` (cut to StatusReasonChars, with "…"),
// StatusNextAttempt and the local time of `next` as HH:MM:SS. UI thread
// (the local time's conversion is not reentrant).
std::string WaitingStatusText(const std::string& why, std::chrono::system_clock::time_point next);
// The local time of `next` as HH:MM:SS; UI thread.
std::string ClockText(std::chrono::system_clock::time_point next);

}  // namespace session
