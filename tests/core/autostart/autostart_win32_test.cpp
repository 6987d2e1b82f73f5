// The Run value and the choice file written, read back and removed, in the
// running user's registry (a Wine prefix of its own in the tests); the value
// started as the shell starts it at login: CreateProcess of the command line
// from the system folder. The program started is the probe, which says what
// it found.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "autostart/autostart.h"
#include "core/autostart/autostart_hostile.h"
#include "core/autostart/autostart_probe.h"
#include "fake_ffmpeg/fake_support.h"
#include "platform/executable_path.h"
#include "platform/wide_string.h"

namespace {

using autostart::Choice;
using autostart::Kind;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The value as the system's own reader sees it, or nullopt when absent.
std::optional<std::wstring> runValue() {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Wrenfield Share", RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

void setRunValue(const std::wstring& line) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"Wrenfield Share", 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                 static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// What Task Manager's Startup page writes to switch the entry off or on.
void setApproved(bool enabled) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  BYTE data[12] = {static_cast<BYTE>(enabled ? 0x02 : 0x03)};
  RegSetValueExW(key, L"Wrenfield Share", 0, REG_BINARY, data, sizeof data);
  RegCloseKey(key);
}

std::filesystem::path systemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n));
}

class AutostartWin32 : public ::testing::Test {
 protected:
  AutostartWin32()
      : dir(fake::MakeTempDir("wrenfield-autostart")),
        appData("AppData", platform::utf8Path(dir / "appdata")),
        recordEnv("WRENFIELD_PROBE_RECORD", platform::utf8Path(dir / "record.json")),
        choiceFile(dir / "appdata" / "WrenfieldShare" / "autostart.json"),
        program(place(dir / platform::pathFromUtf8("Wrenfield Share 配信 (テスト) & 100% ;a=b") /
                      "wrenfield-share.exe")) {
    EXPECT_EQ(autostart::Unregister(), std::nullopt);
  }
  ~AutostartWin32() override {
    (void)autostart::Unregister();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A copy of the probe at `path`.
  static std::filesystem::path place(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(probe::Built(), path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }

  // Starts the Run value as the shell does at login: the command line to
  // CreateProcess, from the system folder; returns what the program found.
  std::optional<nlohmann::json> startAsTheShellDoes() {
    const auto line = runValue();
    if (!line) {
      ADD_FAILURE() << "no Run value";
      return std::nullopt;
    }
    EXPECT_LE(line->size(), autostart::MaxRunValueChars) << platform::narrow(*line);
    std::filesystem::remove(dir / "record.json");
    std::wstring cmd = *line;
    const std::wstring cwd = systemFolder().wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi)) {
      ADD_FAILURE() << "CreateProcess failed (" << GetLastError() << "): " << platform::narrow(*line);
      return std::nullopt;
    }
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    return probe::ReadRecord(dir / "record.json");
  }

  void expectStarted(const std::optional<nlohmann::json>& r, const std::filesystem::path& prog, const Choice& c) {
    ASSERT_TRUE(r) << "the program did not start";
    const auto argv = (*r)["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 2u) << r->dump();
    EXPECT_EQ(argv[1], "--resume");
    EXPECT_TRUE(platform::sameFile(platform::pathFromUtf8(argv[0]), prog)) << r->dump();
    EXPECT_TRUE(platform::sameFile(platform::pathFromUtf8((*r)["exe"].get<std::string>()), prog)) << r->dump();
    EXPECT_TRUE(platform::sameFile(platform::pathFromUtf8((*r)["cwd"].get<std::string>()), systemFolder()))
        << r->dump();
    EXPECT_EQ((*r)["request"], "choice") << r->dump();
    EXPECT_EQ(probe::ChoiceOf(*r), c) << r->dump();
    EXPECT_EQ(autostart::DecodeChoice((*r)["mark"].dump()), c) << r->dump();
  }

  std::filesystem::path dir;
  fake::ScopedEnv appData, recordEnv;
  std::filesystem::path choiceFile;
  std::filesystem::path program;
};

TEST_F(AutostartWin32, TheRunValueCarriesOnlyTheProgramAndUnregisterRemovesIt) {
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  EXPECT_EQ(runValue(), std::nullopt);

  const Choice c{Kind::Window, "say \"hi\" C:\\dir\\ 100% 配信", true};
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  const auto value = runValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, L"\"" + program.wstring() + L"\" --resume");
  EXPECT_EQ(autostart::Registered(program), c);
  EXPECT_EQ(autostart::DecodeChoice([&] {
              std::ifstream in(choiceFile, std::ios::binary);
              std::ostringstream s;
              s << in.rdbuf();
              return s.str();
            }()),
            c);
  EXPECT_FALSE(std::filesystem::exists(choiceFile.parent_path() / "config.json"));

  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(choiceFile));
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  EXPECT_EQ(autostart::Unregister(), std::nullopt);
}

TEST_F(AutostartWin32, TheShellStartsThisProgramWithEveryHostileTitle) {
  for (const auto& title : autostarttest::HostileTitles()) {
    SCOPED_TRACE(title);
    const Choice c{Kind::Window, title, true};
    ASSERT_EQ(autostart::Register(program, c), std::nullopt);
    expectStarted(startAsTheShellDoes(), program, c);
  }
}

// The Run value takes at most 260 characters: a program deep in folders is
// registered while its command line fits, and refused in words beyond.
TEST_F(AutostartWin32, ARunValueStaysWithin260Characters) {
  const Choice c{Kind::Window, autostarttest::LongJapaneseTitle(), false};
  // `"<path>" --resume` is the path and 11 characters.
  auto programOfLength = [&](std::size_t length) {
    std::filesystem::path deep = dir / "d";
    const std::size_t name = std::wstring(L"\\wrenfield-share.exe").size();
    while (deep.wstring().size() + name + 40 < length) deep /= platform::pathFromUtf8("配信 フォルダー 長い名前 long name");
    const std::size_t pad = length - name - deep.wstring().size() - 1;
    deep /= std::wstring(pad, L'x');
    return place(deep / "wrenfield-share.exe");
  };
  const auto fits = programOfLength(autostart::MaxRunValueChars - 11);
  ASSERT_EQ(fits.wstring().size(), autostart::MaxRunValueChars - 11);
  ASSERT_EQ(autostart::Register(fits, c), std::nullopt);
  EXPECT_EQ(runValue()->size(), autostart::MaxRunValueChars);
  EXPECT_EQ(autostart::Registered(fits), c);
  expectStarted(startAsTheShellDoes(), fits, c);

  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  const auto tooDeep = programOfLength(autostart::MaxRunValueChars - 10);
  const auto err = autostart::Register(tooDeep, c);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("260"), std::string::npos) << err->message();
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(choiceFile));
  // A value longer than that, written by someone else, is not taken as a
  // registration.
  setRunValue(L"\"" + tooDeep.wstring() + L"\" --resume");
  EXPECT_EQ(autostart::Registered(tooDeep), std::nullopt);
}

// The mark: only a registration that starts this very program with a valid
// choice counts.
TEST_F(AutostartWin32, OnlyARegistrationThatStartsThisProgramWithAValidChoiceCounts) {
  const Choice c{Kind::Camera, "USB カメラ", false};
  // An older copy in another folder registered itself.
  const auto older = place(dir / "old version" / "wrenfield-share.exe");
  ASSERT_EQ(autostart::Register(older, c), std::nullopt);
  EXPECT_EQ(autostart::Registered(older), c);
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  // ...then its folder was deleted: the value points at nothing.
  std::filesystem::remove_all(older.parent_path());
  EXPECT_EQ(autostart::Registered(older), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<platform::Error>(autostart::ProgramFor(older)));
  // Checking the item in this copy repairs it.
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  EXPECT_EQ(autostart::Registered(program), c);
  expectStarted(startAsTheShellDoes(), program, c);

  // Switched off in the system's startup settings, then on again by checking.
  setApproved(false);
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  setApproved(true);
  EXPECT_EQ(autostart::Registered(program), c);
  setApproved(false);
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  EXPECT_EQ(autostart::Registered(program), c);

  // The choice file removed or damaged.
  std::filesystem::remove(choiceFile);
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  std::ofstream(choiceFile, std::ios::trunc) << "{\"mode\": \"camera\"}";
  EXPECT_EQ(autostart::Registered(program), std::nullopt);

  // The older form with the choice in the command line.
  std::vector<std::string> argv{platform::utf8Path(program)};
  for (auto& a : autostart::FormatResumeArgs(c)) argv.push_back(a);
  setRunValue(*autostart::RunCommandLine(argv));
  EXPECT_EQ(autostart::Registered(program), std::nullopt);
  ASSERT_EQ(autostart::Register(program, c), std::nullopt);
  EXPECT_EQ(autostart::Registered(program), c);
}

// A program renamed while it runs (its folder replaced by a new version's)
// cannot register the path it was started from.
TEST_F(AutostartWin32, ARenamedRunningProgramRefusesInWords) {
  const auto go = dir / "go";
  fake::ScopedEnv goEnv("WRENFIELD_PROBE_GO", platform::utf8Path(go));
  std::wstring cmd = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  for (int i = 0; i < 2000 && !std::filesystem::exists(platform::pathFromUtf8(platform::utf8Path(go) + ".waiting")); ++i) Sleep(10);
  const auto moved = program.parent_path() / "wrenfield-share-old.exe";
  std::error_code ec;
  std::filesystem::rename(program, moved, ec);
  std::ofstream(go) << "go";
  WaitForSingleObject(pi.hProcess, 60000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_FALSE(ec) << "renaming a running program: " << ec.message();
  const auto r = probe::ReadRecord(dir / "record.json");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["program"].is_null()) << r->dump();
  EXPECT_NE((*r)["program_error"].get<std::string>().find("見つかりません"), std::string::npos) << r->dump();
}

}  // namespace
