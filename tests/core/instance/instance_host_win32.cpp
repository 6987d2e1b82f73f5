/*
 * Gives instance_host its process id on Windows, widened without loss.
 */
#include <windows.h>

#include <cstdint>

std::int64_t ownPid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }
