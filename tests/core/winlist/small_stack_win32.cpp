#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "core/winlist/small_stack.h"

namespace winlisttest {

namespace {

DWORD WINAPI trampoline(LPVOID arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

void RunOnStack(std::size_t stackBytes, const std::function<void()>& fn) {
  // A reservation, as the linker's default for the main thread is: the
  // guard page sits at exactly stackBytes.
  HANDLE thread = CreateThread(nullptr, stackBytes, trampoline, const_cast<std::function<void()>*>(&fn),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    std::fputs("RunOnStack: cannot make the thread\n", stderr);
    std::abort();
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace winlisttest
