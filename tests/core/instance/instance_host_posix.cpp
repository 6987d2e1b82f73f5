/*
 * Gives instance_host the process id it records, on POSIX systems.
 */
#include <unistd.h>

#include <cstdint>

std::int64_t ownPid() { return ::getpid(); }
