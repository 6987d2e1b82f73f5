/*
 * Turns an autostart choice, and the command that resumes it, into stored text and back:
 * command-line arguments, JSON, a desktop entry's Exec line and a Windows Run value. SaveChoice
 * and LoadChoice pass the JSON form through the config module, while the registration's command
 * holds just the program and the resume flag. Registered joins the two: it checks the registered
 * command against the running program and then loads the choice. ResumeFromArgs does the matching
 * work at startup. The parsers and encoders report bad input as nullopt, and nothing is cached
 * here, so each call sees the files as they are at that moment.
 */
#include "autostart/autostart.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "config/config.h"
#include "platform/command_line.h"
#include "platform/executable_path.h"

namespace autostart {

namespace {

// These words go into both the JSON and the typed arguments, and kindOfWord must accept each of
// them, or a saved choice no longer loads. Desktop leaves the switch for the shared return; with
// no default label, a compiler can warn when a new kind is added.
const char* kindWord(Kind k) {
  switch (k) {
    case Kind::Monitor: return "monitor";
    case Kind::Window: return "window";
    case Kind::Camera: return "camera";
    case Kind::Desktop: break;
  }
  return "desktop";
}

// The match is exact and case-sensitive, so "Desktop" gives nullopt.
std::optional<Kind> kindOfWord(std::string_view w) {
  if (w == "desktop") return Kind::Desktop;
  if (w == "monitor") return Kind::Monitor;
  if (w == "window") return Kind::Window;
  if (w == "camera") return Kind::Camera;
  return std::nullopt;
}

// Code points of UTF-8 text; nullopt for anything malformed (overlong forms,
// surrogates, beyond U+10FFFF).
std::optional<std::u32string> decodeUtf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below reads its
    // continuation bytes.
    if (i + len > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E3 81 82 starts as 0x3, becomes 0xC1, then 0x3042.
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs each length, indexed by len. C0 80 decodes to 0 with len
    // 2, which is below 0x80, so it is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out += cp;
    i += len;
  }
  return out;
}

// A launcher splits an Exec line on these unless they are quoted.
bool reservedInExec(char c) {
  // The percent sign is absent because doubling protects it, not quoting. ParseDesktopExecValue
  // refuses these characters outside quotes, apart from the space that separates arguments and the
  // quote that opens a quoted part.
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`':
    case '\r': return true;
    default: return false;
  }
}

// The escapes of a desktop entry's string values.
void appendEscapedValue(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    default: out += c;
  }
}

}  // namespace

std::vector<std::string> FormatResumeArgs(const Choice& c) {
  // A window titled Notes with the GPU box set gives: --resume window --target Notes --gpu.
  std::vector<std::string> args{ResumeFlag, kindWord(c.kind)};
  if (c.kind != Kind::Desktop) {
    args.emplace_back("--target");
    args.push_back(c.target);
  }
  if (c.nvenc) args.emplace_back("--gpu");
  return args;
}

std::optional<Choice> ParseResumeArgs(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i] != ResumeFlag) ++i;
  // Covers both no flag at all and a flag with nothing after it. Arguments before the flag are
  // skipped unread.
  if (i == args.size() || i + 1 >= args.size()) return std::nullopt;
  const auto kind = kindOfWord(args[i + 1]);
  if (!kind) return std::nullopt;
  Choice c;
  c.kind = *kind;
  bool haveTarget = false;
  for (i += 2; i < args.size(); ++i) {
    // The word after "--target" is taken whatever it looks like, so a title of "--gpu" works. A
    // second "--target", or one with no word after it, falls through to the refusal below.
    if (args[i] == "--target" && !haveTarget && i + 1 < args.size()) {
      c.target = args[++i];
      haveTarget = true;
    } else if (args[i] == "--gpu" && !c.nvenc) {
      c.nvenc = true;
    } else {
      return std::nullopt;
    }
  }
  // The desktop has no target; every other kind names one.
  if (haveTarget != (c.kind != Kind::Desktop) || (haveTarget && c.target.empty())) return std::nullopt;
  return c;
}

ResumeRequest ResumeFromArgs(const std::vector<std::string>& args) {
  const auto flag = std::find(args.begin(), args.end(), ResumeFlag);
  if (flag == args.end()) return std::monostate{};
  // Bare means that the flag is the last argument; anything after it makes this the typed form,
  // and the choice file is then not consulted.
  if (flag + 1 == args.end()) {
    // The registration's form: the choice is in its file.
    if (auto c = LoadChoice()) return *c;
    return platform::Error(MsgChoiceUnreadable);
  }
  if (auto c = ParseResumeArgs(args)) return *c;
  return platform::Error(MsgResumeArgsMalformed);
}

std::optional<std::string> EncodeChoice(const Choice& c) {
  // The JSON library throws when it dumps invalid UTF-8, so such a target is refused first.
  if (c.kind != Kind::Desktop && (c.target.empty() || !decodeUtf8(c.target))) return std::nullopt;
  nlohmann::ordered_json j;
  j["mode"] = kindWord(c.kind);
  // Left out for the desktop, because DecodeChoice refuses a desktop choice that has a target.
  if (c.kind != Kind::Desktop) j["target"] = c.target;
  j["gpu"] = c.nvenc;
  try {
    return j.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<Choice> DecodeChoice(std::string_view bytes) {
  // A byte-order mark is no part of JSON text: not ours.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
  // next check catches both cases.
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto mode = j.find("mode");
  if (mode == j.end() || !mode->is_string()) return std::nullopt;
  const auto kind = kindOfWord(mode->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  Choice c;
  c.kind = *kind;
  const auto target = j.find("target");
  if (c.kind == Kind::Desktop) {
    if (target != j.end()) return std::nullopt;
  } else {
    if (target == j.end() || !target->is_string()) return std::nullopt;
    c.target = target->get<std::string>();
    if (c.target.empty()) return std::nullopt;
  }
  // This member may be missing, which leaves nvenc false; if present it must be a boolean. Unknown
  // members are ignored.
  if (const auto gpu = j.find("gpu"); gpu != j.end()) {
    if (!gpu->is_boolean()) return std::nullopt;
    c.nvenc = gpu->get<bool>();
  }
  return c;
}

std::optional<Choice> LoadChoice() {
  try {
    const auto bytes = config::LoadBeside(ChoiceFileName);
    if (!bytes) return std::nullopt;
    return DecodeChoice(*bytes);
  } catch (...) {
    return std::nullopt;  // out of memory
  }
}

platform::MaybeError SaveChoice(const Choice& c) {
  // Encoding comes before any write, so a target that cannot be encoded leaves an earlier choice
  // file untouched.
  const auto bytes = EncodeChoice(c);
  if (!bytes) return platform::Error("自動起動の選択に書けない文字が含まれています");
  return config::SaveBeside(ChoiceFileName, *bytes);
}

std::optional<std::string> ExecUnsafePath(const std::string& program) {
  if (!decodeUtf8(program)) return "プログラムの場所の名前が UTF-8 ではないため、自動起動に登録できません";
  for (char c : program) {
    // Bytes of multi-byte characters are 0x80 and up; where char is signed they would be negative
    // and pass for control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    const bool control = u < 0x20 || u == 0x7F;
    if (control || c == '%' || c == '\\' || c == '"' || c == '\'' || c == '$' || c == '`') {
      return "プログラムの場所「" + (control ? std::string("…") : program) +
             "」に自動起動で使えない文字（% \\ \" ' $ ` や制御文字）が含まれています。"
             "ほかのフォルダーに移してから登録してください";
    }
  }
  return std::nullopt;
}

std::optional<Choice> Registered(const std::filesystem::path& self) {
  const auto argv = RegisteredCommand();
  // Only the fixed form: an older one carried the choice in words some
  // launchers read otherwise.
  if (!argv || argv->size() != 2 || (*argv)[1] != ResumeFlag) return std::nullopt;
  const std::filesystem::path program = platform::pathFromUtf8((*argv)[0]);
  if (!program.is_absolute() || !platform::isProgramFile(program) || !platform::sameFile(program, self))
    return std::nullopt;
  return LoadChoice();
}

std::optional<std::string> DesktopExecValue(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!decodeUtf8(arg)) return std::nullopt;
    // An empty argument needs its quotes, or it would vanish between two spaces.
    bool quote = arg.empty();
    for (char c : arg) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) return std::nullopt;
      // An equals sign also forces quotes, though the parser accepts it without them.
      if (reservedInExec(c) || c == '=') quote = true;
    }
    if (!out.empty()) out += ' ';
    if (quote) out += '"';
    for (char c : arg) {
      // Exec first (inside quotes these four take a backslash; a field code's
      // percent sign is doubled), then the string escapes of the file.
      std::string exec;
      if (c == '%') {
        exec = "%%";
      } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
        exec = std::string("\\") + c;
      } else {
        exec = std::string(1, c);
      }
      // The two layers multiply: one backslash in an argument becomes two for Exec and four in the
      // file. ParseDesktopExecValue undoes them in the opposite order.
      for (char e : exec) appendEscapedValue(out, e);
    }
    if (quote) out += '"';
  }
  return out;
}

std::optional<std::vector<std::string>> ParseDesktopExecValue(std::string_view value) {
  // The string escapes first.
  std::string exec;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      switch (n) {
        case 's': exec += ' '; break;
        case 'n': exec += '\n'; break;
        case 't': exec += '\t'; break;
        case 'r': exec += '\r'; break;
        case '\\': exec += '\\'; break;
        // An unknown escape keeps its backslash, so the quoting pass below still sees it.
        default: exec += '\\'; exec += n;
      }
    } else {
      exec += value[i];
    }
  }
  std::vector<std::string> argv;
  std::string cur;
  bool inArg = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ') {
      if (inArg) argv.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next argument.
      cur.clear();
      inArg = false;
      continue;
    }
    // Set before the quote is handled, so that "" still counts as an argument, an empty one.
    inArg = true;
    if (c == '"') {
      // Stops on the closing quote, which the outer loop then steps over. Nothing ends the
      // argument here, so a"b c"d reads as the single argument ab cd.
      for (++i;; ++i) {
        if (i >= exec.size()) return std::nullopt;  // unclosed
        if (exec[i] == '"') break;
        if (exec[i] == '\\' && i + 1 < exec.size() &&
            (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
          ++i;
        }
        cur += exec[i];
      }
      continue;
    }
    if (reservedInExec(c)) return std::nullopt;
    cur += c;
  }
  if (inArg) argv.push_back(std::move(cur));
  if (argv.empty()) return std::nullopt;
  // Field codes: ours are only the doubled percent sign.
  for (auto& a : argv) {
    std::string plain;
    for (std::size_t i = 0; i < a.size(); ++i) {
      plain += a[i];
      // Skips the second sign of a pair, so 100%% becomes 100%; a single sign stays as written.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = std::move(plain);
  }
  return argv;
}

std::optional<std::string> DesktopEntry(const std::vector<std::string>& argv) {
  // A line feed in an argument comes back escaped, so no argument can add a line to the entry.
  const auto exec = DesktopExecValue(argv);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Wrenfield Share\n"
         "Comment=ログイン時に配信を再開します\n"
         "Exec=" +
         *exec +
         "\n"
         "Icon=example.wrenfield.share\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::vector<std::string>> ParseDesktopEntry(std::string_view text) {
  bool inMain = false;
  std::optional<std::string> exec;
  bool application = false;
  bool disabled = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Moves past this line before any continue below, so the loop always advances; a last line
    // without a line feed empties the text.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header turns this off again, so an Exec line in a later group does not
      // replace the main one.
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated Exec or Type takes its last value, whereas disabled stays set once any line sets
    // it.
    if (key == "Exec") exec = std::string(value);
    if (key == "Type") application = value == "Application";
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      disabled = true;
  }
  // Decided only after the whole text is read, since the keys may come in any order.
  if (!exec || !application || disabled) return std::nullopt;
  return ParseDesktopExecValue(*exec);
}

std::optional<std::wstring> RunCommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  bool first = true;
  for (const auto& arg : argv) {
    const auto cps = decodeUtf8(arg);
    if (!cps) return std::nullopt;
    std::wstring w;
    for (char32_t cp : *cps) {
      // A NUL would end the command line early for whoever reads it as a C string.
      if (cp == 0) return std::nullopt;
      // Where wchar_t is 16 bits, a higher code point needs a surrogate pair: U+1F600 less 0x10000
      // is 0xF600, which gives D83D and DE00.
      if (sizeof(wchar_t) == 2 && cp > 0xFFFF) {
        cp -= 0x10000;
        w += static_cast<wchar_t>(0xD800 + (cp >> 10));
        w += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
      } else {
        w += static_cast<wchar_t>(cp);
      }
    }
    if (!first) line += L' ';
    if (first) {
      // The program name ends at the next quote, with no escapes: always
      // quoted, and a path holds no quote.
      if (w.find(L'"') != std::wstring::npos) return std::nullopt;
      line += L'"' + w + L'"';
    } else {
      platform::appendQuoted(line, w);
    }
    first = false;
  }
  return line;
}

}  // namespace autostart
