/*
 * Reads the resident page count from procfs and scales it to bytes.
 */
#include <unistd.h>

#include <fstream>

#include "core/ffmpeg/memory_usage.h"

long long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}
