/*
 * Checks the settings code on two levels: Encode and Decode run on tables of bytes in memory,
 * while configPath, Save and Load run against real files. The file tests share a fixture that
 * points the configuration variables at a fresh folder before each test and restores them
 * afterwards. The last test runs a separate saver process, kills it in its save loop and reads
 * what is left through Load. Both processes find the same file because the child takes over this
 * process's environment.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/config/support.h"

namespace {

namespace fs = std::filesystem;
using config::Config;

// Binary mode keeps line ends as they are on disk, which the exact comparisons need. A file that
// cannot be opened reads as an empty string, the same as an empty file.
std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent folder must exist, since opening a stream creates none. A failed ASSERT leaves only
// this helper: the failure is recorded, but the calling test carries on.
void writeBytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

// Makes keys with control characters or broken UTF-8 readable in a failure trace: the bytes 61 FF
// become "61 ff ".
std::string hexOf(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, 0xFF would be -1 and c >> 4 a negative index
  // into hex.
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
    out += ' ';
  }
  return out;
}

// Each test gets its own configuration folder through the environment.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values have to be read before PointConfigAt overwrites them. They are kept as
    // optionals so that a variable that was unset can be unset again.
    for (const char* v : configtest::ConfigVariables()) saved_.emplace_back(v, configtest::GetEnv(v));
    std::random_device rd;
    // Two random numbers make it unlikely that test programs running at the same time share a
    // folder.
    root_ =
        fs::temp_directory_path() / ("wrenfield-config-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    configtest::PointConfigAt(root_);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) configtest::SetEnv(name, value);
    // With an error code remove_all does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // These paths follow root_, not the environment: a test that calls PointConfigAt with another
  // folder has to build its own paths.
  fs::path Dir() const { return root_ / "WrenfieldShare"; }
  fs::path File() const { return Dir() / "config.json"; }
  fs::path Tmp() const { return Dir() / "config.json.tmp"; }
  // Throws if Dir() does not exist. A set is used because directory iteration has no defined
  // order.
  std::set<std::string> DirEntries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.insert(e.path().filename().string());
    return names;
  }

  fs::path root_;
  // Only the pointers to the names are stored, so the strings from ConfigVariables must outlive
  // the fixture, as literals do.
  std::vector<std::pair<const char*, configtest::OptPath>> saved_;
};

TEST(ConfigEncode, WritesTheExactBytes) {
  struct Case {
    std::string key;
    std::string file;
  };
  // Strings with a NUL inside are given an explicit length, or they would end at the NUL. Some
  // literals are split in two because a hex escape takes in every hex digit that follows: "\xFFb"
  // would be read as one escape.
  const Case cases[] = {
      {"", "{\n  \"stream_key\": \"\"\n}"},
      {"abc123", "{\n  \"stream_key\": \"abc123\"\n}"},
      {"a&b<c>d", "{\n  \"stream_key\": \"a\\u0026b\\u003cc\\u003ed\"\n}"},
      {"q\"b\\s/", "{\n  \"stream_key\": \"q\\\"b\\\\s/\"\n}"},
      {"\n\r\t", "{\n  \"stream_key\": \"\\n\\r\\t\"\n}"},
      {std::string("\0\x01\b\f\x1f\x7f", 6),
       "{\n  \"stream_key\": \"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\"\n}"},
      {"\xE9\x85\x8D\xE4\xBF\xA1", "{\n  \"stream_key\": \"\xE9\x85\x8D\xE4\xBF\xA1\"\n}"},  // 配信 stays raw
      {"\xE2\x80\xA8|\xE2\x80\xA9", "{\n  \"stream_key\": \"\\u2028|\\u2029\"\n}"},
      {"\xF0\x9F\x8E\xA5", "{\n  \"stream_key\": \"\xF0\x9F\x8E\xA5\"\n}"},  // four-byte form stays raw
      {"\xEF\xBF\xBD", "{\n  \"stream_key\": \"\xEF\xBF\xBD\"\n}"},          // a real U+FFFD stays raw
      // Every byte that starts no well-formed sequence becomes one U+FFFD.
      {"a\xFF"
       "b",
       "{\n  \"stream_key\": \"a\\ufffdb\"\n}"},
      {"\xE3\x81", "{\n  \"stream_key\": \"\\ufffd\\ufffd\"\n}"},                        // cut short
      {"\xC0\x80", "{\n  \"stream_key\": \"\\ufffd\\ufffd\"\n}"},                        // overlong
      {"\xED\xA0\x80", "{\n  \"stream_key\": \"\\ufffd\\ufffd\\ufffd\"\n}"},             // surrogate
      {"\xF4\x90\x80\x80", "{\n  \"stream_key\": \"\\ufffd\\ufffd\\ufffd\\ufffd\"\n}"},  // past U+10FFFF
      {"\x80"
       "x",
       "{\n  \"stream_key\": \"\\ufffdx\"\n}"},  // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hexOf(c.key));
    EXPECT_EQ(config::Encode(Config{c.key}), c.file);
  }
  // The empty layout is 22 bytes: 2 for the brace and line feed, 2 spaces, 12 for the quoted name,
  // 2 for colon and space, 2 quotes, then a line feed and the closing brace, with no line feed at
  // the end.
  EXPECT_EQ(config::Encode(Config{}).size(), 22u);
}

// Decode's result carries no error here: a rejected file and a valid one without the key both give
// an empty key. Rejected cases therefore hold a non-empty key where they can, so that a parser
// that accepted them would show up.
TEST(ConfigDecode, AcceptsAndRejectsFiles) {
  struct Case {
    std::string file;
    std::string key;
  };
  const Case cases[] = {
      {"{\"stream_key\":\"abc\"}", "abc"},
      {"{\n  \"stream_key\": \"a\\u0026b\"\n}", "a&b"},
      {" \t\r\n{\"stream_key\":\"ws\"} \n\t", "ws"},
      {"{\"other\":1,\"stream_key\":\"k\",\"more\":[1,{\"stream_key\":5}],\"x\":null}", "k"},
      {"{\"nested\":{\"stream_key\":\"inner\"}}", ""},
      {"{}", ""},
      {"{\"stream_key\":null}", ""},
      {"{\"stream_key\":\"\"}", ""},
      // Letter case: any case matches; the last matching member wins,
      // whether it matched exactly or not.
      {"{\"STREAM_KEY\":\"upper\"}", "upper"},
      {"{\"Stream_Key\":\"mixed\"}", "mixed"},
      {"{\"stream_key\":\"a\",\"stream_key\":\"b\"}", "b"},
      {"{\"stream_key\":\"exact\",\"STREAM_KEY\":\"folded\"}", "folded"},
      {"{\"STREAM_KEY\":\"folded\",\"stream_key\":\"exact\"}", "exact"},
      {"{\"Stream_key\":\"1\",\"sTREAM_KEY\":\"2\",\"other\":\"3\"}", "2"},
      {"{\"stream_key\":\"kept\",\"stream_key\":null}", "kept"},  // null leaves the key as it is
      {"{\"\xC5\xBFtream_\xE2\x84\xAA"
       "ey\":\"folded\"}",
       "folded"},  // U+017F long s, U+212A Kelvin sign
      {"{\"streamkey\":\"x\",\"stream_key \":\"y\",\"stream-key\":\"z\"}", ""},
      {"{\"stream_key\":\"\xE9\x85\x8D\xE4\xBF\xA1 \\u2028 \\ud83c\\udfa5\"}",
       "\xE9\x85\x8D\xE4\xBF\xA1 \xE2\x80\xA8 \xF0\x9F\x8E\xA5"},
      // Rejected: everything below yields an empty key.
      {"\xEF\xBB\xBF{\"stream_key\":\"bom\"}", ""},
      {"null", ""},
      {"\"stream_key\"", ""},
      {"[{\"stream_key\":\"k\"}]", ""},
      {"{\"stream_key\":123}", ""},
      {"{\"stream_key\":true}", ""},
      {"{\"stream_key\":[\"k\"]}", ""},
      {"{\"stream_key\":{\"k\":1}}", ""},
      {"{\"stream_key\":\"good\",\"STREAM_KEY\":1}", ""},  // no partly filled record
      {"{\"stream_key\":\"good\"", ""},
      {"{\"stream_key\":\"good\"}x", ""},
      {"{\"stream_key\":\"good\"}{}", ""},
      {"{\"stream_key\":'k'}", ""},
      {"{\"stream_key\":\"a\",}", ""},
      {"{\"stream_key\":\"a\nb\"}", ""},  // raw control character
      {"{\"stream_key\":\"\xFF\"}", ""},  // invalid UTF-8
      {"/* c */{\"stream_key\":\"k\"}", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(config::Decode(c.file).StreamKey, c.key);
  }
}

TEST_F(ConfigFiles, PathIsUnderTheConfigurationFolder) {
  const auto where = config::configPath();
  // This has to be an ASSERT, because std::get below throws if configPath returned an Error.
  ASSERT_TRUE(std::holds_alternative<fs::path>(where));
  // Normalising works on the text alone, so the file need not exist. The returned path is not
  // normalised here, so configPath must already deliver it in that form.
  EXPECT_EQ(std::get<fs::path>(where), File().lexically_normal());
  EXPECT_FALSE(fs::exists(Dir())) << "configPath must not touch the file system";
}

TEST_F(ConfigFiles, FirstSaveCreatesTheFolderAndLeavesNoTemporaryFile) {
  EXPECT_EQ(config::Load().StreamKey, "");
  ASSERT_EQ(config::Save(Config{"first"}), std::nullopt);
  EXPECT_EQ(DirEntries(), std::set<std::string>{"config.json"});
  EXPECT_EQ(readBytes(File()), "{\n  \"stream_key\": \"first\"\n}");
  EXPECT_EQ(config::Load().StreamKey, "first");

  // Saving a shorter key shows that the file is replaced as a whole: "first" took 27 bytes, and
  // writing 22 over the start of them would leave 5 behind.
  ASSERT_EQ(config::Save(Config{}), std::nullopt);
  EXPECT_EQ(fs::file_size(File()), 22u);
  EXPECT_EQ(DirEntries(), std::set<std::string>{"config.json"});
  EXPECT_EQ(config::Load().StreamKey, "");
}

TEST_F(ConfigFiles, KeysSurviveASaveAndLoad) {
  struct Case {
    std::string saved;
    std::string loaded;
  };
  // The two columns differ only for malformed UTF-8, which Save accepts: the bytes FF FE come back
  // as two U+FFFD of three bytes each.
  const Case cases[] = {
      {"live_abc-123", "live_abc-123"},
      {"a&b", "a&b"},
      {"<script>&amp;</script>", "<script>&amp;</script>"},
      {"say \"hi\"", "say \"hi\""},
      {"C:\\path\\key", "C:\\path\\key"},
      {std::string("\0\x01\b\f\n\r\t\x1f\x7f", 9), std::string("\0\x01\b\f\n\r\t\x1f\x7f", 9)},
      {"\xE9\x85\x8D\xE4\xBF\xA1\xE3\x82\xAD\xE3\x83\xBC",
       "\xE9\x85\x8D\xE4\xBF\xA1\xE3\x82\xAD\xE3\x83\xBC"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},
      {"bad\xFF\xFE"
       "end",
       "bad\xEF\xBF\xBD\xEF\xBF\xBD"
       "end"},
      {"\xE3\x81", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string(60000, 'k'), std::string(60000, 'k')},
  };
  for (const auto& c : cases) {
    // Cutting the key to 40 bytes keeps the trace short for the 60000-byte case.
    SCOPED_TRACE(hexOf(c.saved.substr(0, 40)));
    ASSERT_EQ(config::Save(Config{c.saved}), std::nullopt);
    EXPECT_EQ(config::Load().StreamKey, c.loaded);
  }
}

// The steps build on each other, each leaving the folder in the state the next one starts from.
TEST_F(ConfigFiles, LoadGivesAnEmptyKeyForMissingOrUnreadableFiles) {
  EXPECT_EQ(config::Load().StreamKey, "");  // no folder

  fs::create_directories(Dir());
  EXPECT_EQ(config::Load().StreamKey, "");  // no file

  writeBytes(File(), "");
  EXPECT_EQ(config::Load().StreamKey, "");  // empty file

  writeBytes(File(), "{\"stream_key\":5}");
  EXPECT_EQ(config::Load().StreamKey, "");
  EXPECT_EQ(readBytes(File()), "{\"stream_key\":5}") << "Load must not repair the file";

  // The file has to go first, since a folder cannot be created under a regular file. Creating
  // "inside" then makes config.json itself a folder.
  fs::remove(File());
  fs::create_directories(File() / "inside");
  EXPECT_EQ(config::Load().StreamKey, "");  // a folder where the file should be
}

// The key is short; a file beyond 64 KiB is not one we wrote, and reading it
// whole would let any file of any size into memory.
TEST_F(ConfigFiles, FilesOverTheSizeLimitAreDamaged) {
  constexpr std::size_t limit = 64 * 1024;
  // Trailing spaces are valid JSON, so size alone decides the outcome. The body is 18 bytes, so
  // 65536 takes 65518 spaces; a size below 18 would wrap the unsigned subtraction.
  const auto padded = [](std::size_t size) {
    std::string body = "{\"stream_key\":\"k\"}";
    body.append(size - body.size(), ' ');
    return body;
  };
  struct Case {
    std::size_t size;
    std::string key;
  };
  // The limit itself is still accepted: 65536 bytes load, 65537 do not.
  const Case cases[] = {
      {limit - 1, "k"},
      {limit, "k"},
      {limit + 1, ""},
      {std::size_t{8} << 20, ""},
  };
  fs::create_directories(Dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    writeBytes(File(), padded(c.size));
    ASSERT_EQ(fs::file_size(File()), c.size);
    EXPECT_EQ(config::Load().StreamKey, c.key);
  }
}

TEST_F(ConfigFiles, ALeftoverTemporaryFileIsNeverReadAndIsReplaced) {
  fs::create_directories(Dir());
  writeBytes(Tmp(), "{\"stream_key\":\"stale\"}");
  // There is no config.json yet, so a Load that fell back to the temporary file would return
  // "stale".
  EXPECT_EQ(config::Load().StreamKey, "");
  ASSERT_EQ(config::Save(Config{"fresh"}), std::nullopt);
  EXPECT_EQ(DirEntries(), std::set<std::string>{"config.json"});
  EXPECT_EQ(config::Load().StreamKey, "fresh");
}

// Save must report the error before it touches config.json, so the file is compared byte for byte
// with a copy taken beforehand.
TEST_F(ConfigFiles, FailedTemporaryFileLeavesTheOldFileIntact) {
  ASSERT_EQ(config::Save(Config{"old"}), std::nullopt);
  const std::string before = readBytes(File());
  // A folder where the temporary file goes: creating it fails even for root.
  fs::create_directories(Tmp() / "inside");
  const auto err = config::Save(Config{"new"});
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->message().empty());
  EXPECT_EQ(readBytes(File()), before);
  EXPECT_EQ(config::Load().StreamKey, "old");
}

TEST_F(ConfigFiles, FailedRenameLeavesTheTemporaryFile) {
  // A non-empty folder in place of config.json cannot be replaced.
  fs::create_directories(File() / "inside");
  const auto err = config::Save(Config{"new"});
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->message().empty());
  EXPECT_TRUE(fs::is_directory(File()));
  // The complete encoding in the temporary file shows that writing had finished and only the
  // replacement failed.
  EXPECT_EQ(readBytes(Tmp()), config::Encode(Config{"new"}));
}

TEST_F(ConfigFiles, AFileInPlaceOfTheFolderFailsTheSave) {
  // Puts a regular file where the WrenfieldShare folder belongs, so the folder can be neither
  // created nor entered.
  writeBytes(Dir(), "not a folder");
  const auto err = config::Save(Config{"new"});
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->message().empty());
  EXPECT_EQ(readBytes(Dir()), "not a folder");
  EXPECT_EQ(config::Load().StreamKey, "");
}

TEST_F(ConfigFiles, MissingParentFoldersAreCreated) {
  // Neither "a" nor "b" exists, so Save has to create three levels. TearDown still restores the
  // original variables, which were stored before this second change.
  configtest::PointConfigAt(root_ / "a" / "b");
  ASSERT_EQ(config::Save(Config{"deep"}), std::nullopt);
  EXPECT_EQ(readBytes(root_ / "a" / "b" / "WrenfieldShare" / "config.json"), config::Encode(Config{"deep"}));
  EXPECT_EQ(config::Load().StreamKey, "deep");
}

TEST_F(ConfigFiles, NonAsciiFolderNamesWork) {
  const fs::path dir = root_ / fs::path(u8"\u30e6\u30fc\u30b6\u30fc \u8a2d\u5b9a");  // ユーザー 設定
  configtest::PointConfigAt(dir);
  ASSERT_EQ(config::Save(Config{"key"}), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(dir / "WrenfieldShare" / "config.json"));
  EXPECT_EQ(config::Load().StreamKey, "key");
}

TEST_F(ConfigFiles, WithoutAConfigurationFolderLoadIsEmptyAndSaveFails) {
  // All the variables are cleared, because one left set could still supply a folder.
  for (const char* v : configtest::ConfigVariables()) configtest::SetEnv(v, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<platform::Error>(config::configPath()));
  EXPECT_EQ(config::Load().StreamKey, "");
  const auto err = config::Save(Config{"k"});
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->message().empty());

  // An empty path sets the variable to an empty string, unlike std::nullopt above, which unsets
  // it. Both must count as having no folder.
  for (const char* v : configtest::ConfigVariables()) configtest::SetEnv(v, fs::path());
  EXPECT_TRUE(std::holds_alternative<platform::Error>(config::configPath()));
  EXPECT_TRUE(config::Save(Config{"k"}).has_value());
  EXPECT_EQ(config::Load().StreamKey, "");
  EXPECT_FALSE(fs::exists(Dir()));
}

// A saver killed at random moments must leave either the previous or the
// next key, never a missing, empty or half-written file.
TEST_F(ConfigFiles, KillingASaveAtAnyMomentLeavesTheOldOrTheNewKey) {
  // Each key is 60016 bytes and the two differ in their fill letter, so a cut or mixed file
  // matches neither.
  const std::string a = configtest::CrashKey('a');
  const std::string b = configtest::CrashKey('b');
  ASSERT_EQ(config::Save(Config{a}), std::nullopt);
  // The seed goes into the trace so that a failing run's delays can be generated again.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  const fs::path ready = root_ / "saver-ready";
  constexpr int kills = 120;
  int seenA = 0, seenB = 0;
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(i));
    // A marker left from the previous round would end the wait below at once, before this saver
    // has completed a save.
    fs::remove(ready);
    configtest::Child saver(configtest::SaverPath(), {ready.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(ready)) << "the saver did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    // Kill returns only once the process is gone, so nothing is writing while Load reads. A
    // temporary file it leaves behind stays for the next saver to cope with.
    saver.Kill();
    const std::string got = config::Load().StreamKey;
    ASSERT_TRUE(got == a || got == b)
        << "got " << got.size() << " bytes: " << readBytes(File()).substr(0, 60);
    ++(got == a ? seenA : seenB);
  }
  // The counts are reported, not checked: which key a kill leaves depends on timing.
  RecordProperty("old_key_seen", seenA);
  RecordProperty("new_key_seen", seenB);
  std::cout << "after " << kills << " kills: key a " << seenA << " times, key b " << seenB << " times\n";
}

}  // namespace
