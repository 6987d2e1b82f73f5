/*
 * Asks Windows for this process's memory counters and returns the working set, 0 on failure.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "core/ffmpeg/memory_usage.h"

long long ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long long>(counters.WorkingSetSize);
}
