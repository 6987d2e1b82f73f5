#pragma once
// Unattended streaming: what to stream when the program starts with the
// login, carried in the program's own arguments, and the login registration
// that holds those arguments (Windows: a value under the per-user Run key;
// Linux: an XDG autostart entry). Nothing of it lives in the settings file,
// and the key is never part of it: a resumed stream reads the saved key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The arguments, without the program, that carry `c`:
//   --resume desktop|monitor|window|camera [--target <text>] [--gpu]
// Pure; any thread.
std::vector<std::string> FormatResumeArgs(const Choice& c);

// The choice carried by a program's arguments (the program name excluded),
// or nullopt when there is no "--resume" or it is malformed (an unknown kind,
// a target missing for a kind that needs one, a stray argument). Pure.
std::optional<Choice> ParseResumeArgs(const std::vector<std::string>& args);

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

// --- the Windows Run value (pure) ------------------------------------------

// The command line the Run value holds for `argv` (the program first), quoted
// so CommandLineToArgvW reads back exactly `argv`. Fails for an argument
// holding NUL.
std::optional<std::wstring> RunCommandLine(const std::vector<std::string>& argv);

// --- the registration (this platform's) -------------------------------------

// Where this platform's registration lives, for messages and tests: the
// entry's file (Linux), the key and value (Windows).
std::string Location();

// Registers `program` to start at login with the arguments of `c`, replacing
// an earlier registration. UI thread; blocks on a small file or registry
// write.
platform::MaybeError Register(const std::filesystem::path& program, const Choice& c);
// Removes the registration; none is not an error.
platform::MaybeError Unregister();
// The choice registered now, read back from the system; nullopt when there is
// no registration or it does not start us with a resume choice.
std::optional<Choice> Registered();

}  // namespace autostart
