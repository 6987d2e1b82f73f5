// The Windows-only behaviour is covered by the shared tests (quoting, job
// object via ChildDiesWithItsKilledHost, taskkill via KillTree...); this file
// holds what only Windows has.

#include <windows.h>

#include <gtest/gtest.h>

#include "core/platform/process_test_support.h"

using namespace std::chrono_literals;

// The handle keeps the id reserved until reap, so taskkill never names a
// stranger.
TEST_F(ProcessTest, ProcessIdStaysReservedUntilReap) {
  auto p = startFake({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitFor(20s));
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p->pid()));
  EXPECT_NE(h, nullptr);
  if (h) CloseHandle(h);
  p->reap();
}
