// The Windows guard when the first copy dies while someone else still holds
// a handle to its mutex (the object lives on, abandoned, and must not keep
// the next start out), and when the first copy hangs.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/instance/instance_test_support.h"
#include "instance/instance.h"
#include "platform/wide_string.h"

using instance::SingleInstance;

// A process object is signalled once every thread has ended and its handles
// are closed.
bool HostGone(std::int64_t pid, std::chrono::milliseconds timeout) { return fake::ProcessGone(pid, timeout); }

TEST_F(InstanceTest, AnAbandonedMutexDoesNotBlockTheNextStart) {
  auto host = startHost("dead");
  ASSERT_TRUE(host);
  ASSERT_EQ(waitForFile(dir / "dead.role"), "first");
  // Any handle keeps the named object alive past its owner's death, as a
  // later start caught in the middle of its own check would.
  HANDLE held = OpenMutexW(SYNCHRONIZE, FALSE, platform::wide("Local\\" + appId + ".instance").c_str());
  ASSERT_NE(held, nullptr);
  killHost(*host, "dead");

  std::atomic<int> activations{0};
  auto next = SingleInstance::Acquire(appId, [&] { ++activations; });
  EXPECT_TRUE(next->IsFirst());
  EXPECT_TRUE(next->Guarded());
  auto second = SingleInstance::Acquire(appId, nullptr);
  EXPECT_FALSE(second->IsFirst());
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
  EXPECT_EQ(activations, 1);
  CloseHandle(held);
}

// A first copy that is hung (here: every thread suspended) holds the guard
// but answers nothing: the later start is told so, to say it instead of
// ending silently.
TEST_F(InstanceTest, AHungFirstCopyIsNotAnswering) {
  auto host = startHost("hung");
  ASSERT_TRUE(host);
  ASSERT_EQ(waitForFile(dir / "hung.role"), "first");
  const auto pid = waitForFile(dir / "hung.pid");
  ASSERT_TRUE(pid);
  const DWORD id = static_cast<DWORD>(std::stoul(*pid));
  std::vector<HANDLE> suspended;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != id) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      CloseHandle(thread);
      continue;
    }
    suspended.push_back(thread);
  }
  CloseHandle(snapshot);
  ASSERT_FALSE(suspended.empty());

  auto second = SingleInstance::Acquire(appId, nullptr);
  EXPECT_FALSE(second->IsFirst());
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::NotAnswering);
  for (HANDLE thread : suspended) {
    ResumeThread(thread);
    CloseHandle(thread);
  }
  killHost(*host, "hung");
}
