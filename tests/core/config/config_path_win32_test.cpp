/*
 * Checks that config::configPath builds the path from AppData as Windows currently reports it, and
 * that config::readWholeFile refuses pipes and devices. The path tests change a process-wide
 * variable, so they save it first and put it back at the end.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "config/config.h"
#include "config/config_file.h"
#include "core/config/support.h"

namespace {

namespace fs = std::filesystem;
using configtest::OptPath;

// AppData is normalised, not copied byte for byte: slashes become backslashes, doubled ones inside
// the path shrink to one, and "." and ".." are resolved, so "//server/share/x/../roaming/" becomes
// "\\server\share\roaming". A relative value is accepted, and "C:" stays relative to that drive,
// with no backslash added. Unset and empty both give an error.
TEST(ConfigPathWin32, UsesAppDataUnchanged) {
  struct Case {
    OptPath appData;
    std::wstring want;  // empty: no folder can be determined
  };
  const Case cases[] = {
      {fs::path(L"C:\\Users\\u\\AppData\\Roaming"),
       L"C:\\Users\\u\\AppData\\Roaming\\WrenfieldShare\\config.json"},
      {fs::path(L"C:\\Users\\u\\AppData\\Roaming\\"),
       L"C:\\Users\\u\\AppData\\Roaming\\WrenfieldShare\\config.json"},
      {fs::path(L"C:\\Users\\u\\\\AppData\\Roaming"),
       L"C:\\Users\\u\\AppData\\Roaming\\WrenfieldShare\\config.json"},
      {fs::path(L"C:/Users/u/AppData/Roaming"),
       L"C:\\Users\\u\\AppData\\Roaming\\WrenfieldShare\\config.json"},
      {fs::path(L"C:\\Users\\\u5c71\u7530\\AppData\\Roaming"),
       L"C:\\Users\\\u5c71\u7530\\AppData\\Roaming\\WrenfieldShare\\config.json"},
      {fs::path(L"\\\\server\\share\\roaming"), L"\\\\server\\share\\roaming\\WrenfieldShare\\config.json"},
      {fs::path(L"//server/share/x/../roaming/"), L"\\\\server\\share\\roaming\\WrenfieldShare\\config.json"},
      {fs::path(L"\\\\server\\share"), L"\\\\server\\share\\WrenfieldShare\\config.json"},
      {fs::path(L"C:\\a\\.\\b\\..\\c"), L"C:\\a\\c\\WrenfieldShare\\config.json"},
      {fs::path(L"C:"), L"C:WrenfieldShare\\config.json"},
      {fs::path(L"roaming"), L"roaming\\WrenfieldShare\\config.json"},
      {std::nullopt, L""},
      {fs::path(), L""},
  };
  const OptPath saved = configtest::GetEnv("AppData");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appData ? c.appData->string() : "(unset)");
    configtest::SetEnv("AppData", c.appData);
    const auto got = config::configPath();
    if (c.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<platform::Error>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<fs::path>(got));
      EXPECT_EQ(std::get<fs::path>(got).wstring(), c.want);
    }
  }
  configtest::SetEnv("AppData", saved);
}

TEST(ConfigPathWin32, ReadsTheProcessEnvironment) {
  // The variable is changed the way another part of the program (or the
  // system) would, bypassing the C runtime's copy.
  const OptPath saved = configtest::GetEnv("AppData");
  // getenv would still return the old value after this call, so the new path can only come from
  // asking Windows itself.
  SetEnvironmentVariableW(L"AppData", L"D:\\elsewhere");
  const auto got = config::configPath();
  ASSERT_TRUE(std::holds_alternative<fs::path>(got));
  EXPECT_EQ(std::get<fs::path>(got).wstring(), L"D:\\elsewhere\\WrenfieldShare\\config.json");
  configtest::SetEnv("AppData", saved);
}

// Only a file on disk is read: a pipe could hold the reader forever and a
// device could never end.
TEST(ConfigFileWin32, ReadsOnlyFilesOnDisk) {
  // The process id keeps test runs at the same time from claiming one pipe name.
  const std::wstring pipeName =
      L"\\\\.\\pipe\\wrenfield-config-test-" + std::to_wstring(GetCurrentProcessId());
  // The server end can only write and never does, so a client that started reading would wait.
  HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto read =
      std::async(std::launch::async, [&] { return config::readWholeFile(pipeName, config::maxFileBytes); });
  const bool done = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(done) << "the read waited on the pipe";
  // Closing the server ends a read that did start, so the test can finish.
  CloseHandle(server);
  // get() waits without limit, which is why the server handle is closed first.
  EXPECT_EQ(read.get(), std::nullopt);

  // NUL opens and ends at once, so reading it would give an empty result; nullopt shows that it
  // was refused, under both spellings.
  EXPECT_EQ(config::readWholeFile(L"NUL", config::maxFileBytes), std::nullopt);
  EXPECT_EQ(config::readWholeFile(L"\\\\.\\NUL", config::maxFileBytes), std::nullopt);
}

}  // namespace
