// Saves the two crash-test keys in turn until it is killed. Creates the file
// named by its argument once the first save has completed.
#include <cstdio>
#include <fstream>

#include "config/config.h"
#include "core/config/support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: config_saver READY_FILE\n");
    return 2;
  }
  const config::Config a{configtest::CrashKey('a')};
  const config::Config b{configtest::CrashKey('b')};
  if (auto err = config::Save(b)) {
    std::fprintf(stderr, "save failed: %s\n", err->message().c_str());
    return 1;
  }
  std::ofstream(argv[1]) << "ready";
  for (;;) {
    config::Save(a);
    config::Save(b);
  }
}
