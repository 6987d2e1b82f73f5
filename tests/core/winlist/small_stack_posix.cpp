#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "core/winlist/small_stack.h"

namespace winlisttest {

namespace {

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

void RunOnStack(std::size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stackBytes) != 0 ||
      pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)) != 0) {
    std::fputs("RunOnStack: cannot make the thread\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

}  // namespace winlisttest
