// The Run value written, read back and removed, in the running user's
// registry (a Wine prefix of its own in the tests).
#include <windows.h>

#include <gtest/gtest.h>

#include "autostart/autostart.h"

namespace {

using autostart::Choice;
using autostart::Kind;

// The value as the system's own reader sees it, or nullopt when absent.
std::optional<std::wstring> runValue() {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   L"Wrenfield Share", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

TEST(AutostartWin32, RegisterWritesTheRunValueAndUnregisterRemovesIt) {
  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  EXPECT_EQ(autostart::Registered(), std::nullopt);
  EXPECT_EQ(runValue(), std::nullopt);

  const Choice c{Kind::Window, "say \"hi\" C:\\dir\\ 100% 配信", true};
  ASSERT_EQ(autostart::Register(L"C:\\Program Files\\Wrenfield Share\\wrenfield-share.exe", c), std::nullopt);
  const auto value = runValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->rfind(
                L"\"C:\\Program Files\\Wrenfield Share\\wrenfield-share.exe\" --resume window --target ", 0),
            0u);
  EXPECT_EQ(autostart::Registered(), c);

  ASSERT_EQ(autostart::Unregister(), std::nullopt);
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_EQ(autostart::Registered(), std::nullopt);
  EXPECT_EQ(autostart::Unregister(), std::nullopt);
}

}  // namespace
