#pragma once
// How much memory this test process holds right now.

// Resident set (POSIX) or working set (Windows) in bytes; 0 when unknown.
long long ResidentBytes();
