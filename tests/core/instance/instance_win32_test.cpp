// The Windows guard when the first copy dies while someone else still holds
// a handle to its mutex: the object lives on, abandoned, and must not keep
// the next start out.

#include <windows.h>

#include <atomic>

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
