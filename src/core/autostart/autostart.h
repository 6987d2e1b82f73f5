#pragma once
// Unattended streaming: what to stream when the program starts with the
// login, and the login registration that starts it (Windows: a value under
// the per-user Run key; Linux: an XDG autostart entry).
//
// The registration carries no user data: it starts the program with the one
// fixed argument "--resume", which every launcher passes on unchanged. The
// choice itself (the mode, the window's title, the monitor's label, the
// camera's name, the GPU box) lives in a small owner-only file beside
// config.json ("autostart.json"; never inside config.json, which keeps its one
// member), written atomically and read at "--resume". The key is never part
// of it: a resumed stream reads the saved key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace autostart {

enum class Kind { Desktop, Monitor, Window, Camera };

// The capture choice to resume: the whole desktop, a monitor by its label, a
// window by its title, a camera by its name; and the GPU box.
struct Choice {
  Kind kind = Kind::Desktop;
  std::string target;  // empty for Desktop
  bool nvenc = false;

  friend bool operator==(const Choice&, const Choice&) = default;
};

inline constexpr const char* ResumeFlag = "--resume";
// The name of the registration: the Run value's name, the entry's file stem.
inline constexpr const char* RunValueName = "Wrenfield Share";
inline constexpr const char* AppId = "example.wrenfield.share";
// The choice file, beside config.json.
inline constexpr const char* ChoiceFileName = "autostart.json";
// Windows documents a Run value as a command line of at most this many
// characters.
inline constexpr std::size_t MaxRunValueChars = 260;

// Refusals and problems, said in the status row (after "自動起動の登録に失敗しました: ").
inline constexpr const char* MsgChoiceUnreadable =
    "自動起動の選択が読めません。トレイの「ログイン時に自動で配信を開始」で登録し直してください";
inline constexpr const char* MsgResumeArgsMalformed = "--resume の引数が正しくありません";

// --- the choice -------------------------------------------------------------

// The arguments, without the program, that carry `c` when typed by hand:
//   --resume desktop|monitor|window|camera [--target <text>] [--gpu]
// Pure; any thread.
std::vector<std::string> FormatResumeArgs(const Choice& c);

// The choice carried by a program's arguments in that hand-typed form (the
// program name excluded), or nullopt when there is no "--resume" or it is
// malformed (an unknown kind, a target missing for a kind that needs one, a
// stray argument) or bare (the registration's form). Pure.
std::optional<Choice> ParseResumeArgs(const std::vector<std::string>& args);

// What the program's arguments (the program name excluded) ask for: a normal
// start (monostate); a resume with its choice, typed by hand after
// "--resume", else, for "--resume" alone, read from the choice file; or a
// resume that cannot go ahead, with why in words (the choice file missing or
// damaged, malformed arguments). Reads the file; any thread.
using ResumeRequest = std::variant<std::monostate, Choice, platform::Error>;
ResumeRequest ResumeFromArgs(const std::vector<std::string>& args);

// The choice file's bytes for `c` (JSON: mode, target, gpu), or nullopt for
// a target that is not valid UTF-8. Pure.
std::optional<std::string> EncodeChoice(const Choice& c);
// The choice those bytes hold, or nullopt for anything else (not JSON, an
// unknown mode, a target missing for a kind that needs one or present for the
// desktop, a member of the wrong type). Pure, never throws.
std::optional<Choice> DecodeChoice(std::string_view bytes);

// The choice file as the program reads it at "--resume": nullopt when it is
// missing, damaged or unreadable. Never throws; any thread.
std::optional<Choice> LoadChoice();
// Writes the choice file (owner-only, atomically).
platform::MaybeError SaveChoice(const Choice& c);

// --- XDG desktop entries (pure; tested on every platform) -------------------

// The value of an Exec key that runs `argv` (the program first): every
// argument quoted where it must be, "%" doubled, then escaped as a desktop
// entry string. Fails for an argument holding a control character other than
// tab, line feed or carriage return, or invalid UTF-8, which no entry holds.
std::optional<std::string> DesktopExecValue(const std::vector<std::string>& argv);

// The arguments an Exec value stands for, as a launcher reads it; nullopt
// for a value it would reject (an unclosed quote, a reserved character
// outside quotes). Pure.
std::optional<std::vector<std::string>> ParseDesktopExecValue(std::string_view value);

// A whole autostart entry that runs `argv`; nullopt as DesktopExecValue.
std::optional<std::string> DesktopEntry(const std::vector<std::string>& argv);

// The arguments of the entry's Exec line (program first), or nullopt when the
// entry is not an enabled application entry (Hidden=true, disabled by the
// desktop) or has no readable Exec. Pure.
std::optional<std::vector<std::string>> ParseDesktopEntry(std::string_view text);

// Why a program path cannot stand in an Exec line that every launcher reads
// back as written, or nullopt when it can. GLib's launcher finds no program
// whose path holds "%"; systemd's XDG autostart generator (GNOME, KDE) and
// systemd itself refuse or change a path holding a backslash, a quote, "$" or
// a backtick; no launcher takes a control character. Pure.
std::optional<std::string> ExecUnsafePath(const std::string& program);

// --- the Windows Run value (pure) ------------------------------------------

// The command line the Run value holds for `argv` (the program first), quoted
// so CommandLineToArgvW reads back exactly `argv`. Fails for an argument
// holding NUL.
std::optional<std::wstring> RunCommandLine(const std::vector<std::string>& argv);

// --- the registration (this platform's) -------------------------------------

// Where this platform's registration lives, for messages and tests: the
// entry's file (Linux), the key and value (Windows).
std::string Location();

// The program a registration must start, given the path the system reports
// for the running executable (Linux: /proc/self/exe; Windows: the module's
// file name): a path that exists and is a program. On Linux a path that
// reads "… (deleted)" (the package was upgraded under the running program)
// gives the installed program of the same name when there is one and it is
// executable; without one, and for a path no launcher could start, the
// refusal in words. Looks at the file system; any thread.
std::variant<std::filesystem::path, platform::Error> ProgramFor(const std::filesystem::path& running);
// ProgramFor(the running executable).
std::variant<std::filesystem::path, platform::Error> ThisProgram();

// Registers `program` to start at login with "--resume" alone, after saving
// `c` in the choice file; replaces an earlier registration (and, on Windows,
// re-enables one the system's startup settings had disabled). Fails, in
// words, for a program path no launcher could start as written (Windows: a
// command line over MaxRunValueChars). UI thread;
// blocks on small file or registry writes.
platform::MaybeError Register(const std::filesystem::path& program, const Choice& c);
// Removes the registration and the choice file; none is not an error.
platform::MaybeError Unregister();

// The registration as the login's launcher reads it (the program first), or
// nullopt when there is none or the system's settings disabled it.
std::optional<std::vector<std::string>> RegisteredCommand();

// The choice the login would start `self` with: the registration starts that
// very program (the same file, which exists; any path that names it) with
// "--resume" alone, in a form every launcher reads as written, and the choice
// file holds a valid choice. nullopt otherwise: nothing registered, a
// registration of another copy or of a program that is gone, an older form,
// a choice file missing or damaged. What the tray's check mark shows.
std::optional<Choice> Registered(const std::filesystem::path& self);

}  // namespace autostart
