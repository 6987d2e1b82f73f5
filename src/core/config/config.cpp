#include "config/config.h"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "config/config_file.h"
#include "platform/owner_only_file.h"

namespace config {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 if there is none
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view s, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
}

// JSON string escaping as a standard encoder does it, plus the escapes that
// keep the text inert when pasted into HTML or JavaScript.
void appendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = utf8SequenceLength(s, i, cp);
    if (n == 0) {
      appendUnicodeEscape(out, 0xFFFD);  // one replacement per bad byte
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// "stream_key" in any letter case, with Unicode simple case folding: besides
// ASCII, U+017F (long s) folds to 's' and U+212A (Kelvin sign) to 'k'; no
// other character folds to an ASCII letter.
bool namesStreamKey(std::string_view name) {
  static constexpr std::string_view want = "stream_key";
  size_t i = 0;
  for (const char w : want) {
    if (i >= name.size()) return false;
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lower != w) return false;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = utf8SequenceLength(name, i, cp);
    if (n == 0) return false;
    if (!((cp == 0x017F && w == 's') || (cp == 0x212A && w == 'k'))) return false;
    i += n;
  }
  return i == name.size();
}

// Reads the key while the parser streams the members in file order, so the
// last matching member wins. Any fault ends parsing and voids the result.
class KeyReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool Failed() const { return failed_; }
  std::string Key() && { return std::move(key_); }

  bool null() override {
    // null leaves the key as it is, which for a fresh record is empty.
    return scalar(false);
  }
  bool boolean(bool) override { return scalar(true); }
  bool number_integer(number_integer_t) override { return scalar(true); }
  bool number_unsigned(number_unsigned_t) override { return scalar(true); }
  bool number_float(number_float_t, const string_t&) override { return scalar(true); }
  bool binary(binary_t&) override { return scalar(true); }
  bool string(string_t& val) override {
    if (depth_ == 1 && matching_) key_ = std::move(val);
    return scalar(false);
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail();  // the top level must be an object
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& val) override {
    if (depth_ == 1) matching_ = val == "stream_key" || namesStreamKey(val);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

 private:
  // A value that is neither object nor array. wrongType: not a string/null.
  bool scalar(bool wrongType) {
    if (depth_ == 0) return fail();
    if (depth_ == 1 && matching_ && wrongType) return fail();
    return true;
  }
  bool open() {
    if (depth_ == 1 && matching_) return fail();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  size_t depth_ = 0;  // 1 while inside the top-level object's members
  bool matching_ = false;
  bool failed_ = false;
  std::string key_;
};

}  // namespace

std::string Encode(const Config& cfg) {
  std::string out = "{\n  \"stream_key\": \"";
  appendEscaped(out, cfg.StreamKey);
  out += "\"\n}";
  return out;
}

Config Decode(std::string_view bytes) {
  // The parser would skip a byte-order mark; JSON text has none, so a file
  // that starts with one is not ours.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return Config{};
  try {
    KeyReader reader;
    const bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
    if (!ok || reader.Failed()) return Config{};
    return Config{std::move(reader).Key()};
  } catch (...) {
    return Config{};
  }
}

Config Load() noexcept {
  try {
    auto where = configPath();
    const auto* file = std::get_if<std::filesystem::path>(&where);
    if (file == nullptr) return Config{};
    const auto bytes = readWholeFile(*file, maxFileBytes);
    if (!bytes) return Config{};
    return Decode(*bytes);
  } catch (...) {
    // Out of memory at start-up: no key is better than no program.
    return Config{};
  }
}

platform::MaybeError Save(const Config& cfg) {
  auto where = configPath();
  if (auto* err = std::get_if<platform::Error>(&where)) return *err;
  const auto& file = std::get<std::filesystem::path>(where);
  if (auto err = makeFolders(file.parent_path())) return err;
  auto tmp = file;
  tmp += ".tmp";
  // Only the rename touches config.json, so a save cut short anywhere
  // leaves the previous file whole.
  if (auto err = writeFileSynced(tmp, Encode(cfg))) return err;
  return replaceFile(tmp, file);
}

std::variant<std::filesystem::path, platform::Error> pathBeside(std::string_view name) {
  auto where = configPath();
  if (auto* err = std::get_if<platform::Error>(&where)) return *err;
  // The names are ASCII, which every platform's narrow conversion keeps.
  const std::filesystem::path leaf{std::string(name)};
  // A name that could lead elsewhere (a folder part, "..") is a caller's mistake.
  if (name.empty() || leaf.filename() != leaf || name == "." || name == ".." || name == "config.json") {
    return platform::Error("無効なファイル名です: " + std::string(name));
  }
  return std::get<std::filesystem::path>(where).parent_path() / leaf;
}

std::optional<std::string> LoadBeside(std::string_view name, std::size_t maxBytes) noexcept {
  try {
    auto where = pathBeside(name);
    const auto* file = std::get_if<std::filesystem::path>(&where);
    if (file == nullptr) return std::nullopt;
    return readWholeFile(*file, maxBytes);
  } catch (...) {
    return std::nullopt;
  }
}

platform::MaybeError SaveBeside(std::string_view name, std::string_view bytes) {
  auto where = pathBeside(name);
  if (auto* err = std::get_if<platform::Error>(&where)) return *err;
  const auto& file = std::get<std::filesystem::path>(where);
  if (auto err = makeFolders(file.parent_path())) return err;
  auto tmp = file;
  tmp += ".tmp";
  {
    platform::MaybeError err;
    auto out = platform::OwnerOnlyFile::open(tmp, &err);
    if (!out) return err ? *err : platform::Error("\"" + tmp.string() + "\": cannot be written");
    if (!out->write(bytes) || !out->sync()) return platform::Error("\"" + tmp.string() + "\": cannot be written");
  }
  // Only the rename touches the file, so a save cut short anywhere leaves
  // the previous one whole.
  return replaceFile(tmp, file);
}

platform::MaybeError RemoveBeside(std::string_view name) {
  auto where = pathBeside(name);
  if (auto* err = std::get_if<platform::Error>(&where)) return *err;
  return removeFile(std::get<std::filesystem::path>(where));
}

}  // namespace config
