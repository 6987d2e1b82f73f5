#pragma once
// The one thing a fuzz target does when a property of the code under test
// does not hold: name it and abort. libFuzzer reports the abort as a crash
// and keeps the input that caused it.

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

// Any thread; returns only when `holds`.
inline void Require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "fuzz: property failed: %s\n", property);
    std::abort();
  }
}

}  // namespace fuzzcheck
