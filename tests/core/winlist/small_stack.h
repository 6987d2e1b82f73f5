#pragma once
// Runs a function on a thread with a stack of a chosen size, so a test can
// show that deep recursion is gone: the 8 MiB default of Linux threads hides
// what a 1 MiB Windows thread would hit.

#include <cstddef>
#include <functional>

namespace winlisttest {

// Runs fn on a new thread whose stack is stackBytes, and waits for it. Aborts
// the test program when the thread cannot be made. The calling thread only.
void RunOnStack(std::size_t stackBytes, const std::function<void()>& fn);

}  // namespace winlisttest
