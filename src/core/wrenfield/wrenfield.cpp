#include "wrenfield/wrenfield.h"

#include <cstdlib>

namespace wrenfield {
namespace {

std::string base(const char* scheme) { return std::string(scheme) + "://" + Host() + "/live"; }

}  // namespace

std::string Host() {
  // Read per call so tests and a local ingest can point the program elsewhere.
  if (const char* env = std::getenv("WRENFIELD_HOST"); env != nullptr && *env != '\0') return env;
  return WRENFIELD_DEFAULT_HOST;
}

std::string RTMPURL(const std::string& key) { return base("rtmp") + "/" + key; }

std::string ViewURL(const std::string& key) {
  if (key.empty()) return {};
  return base("rtspt") + "/" + key;
}

}  // namespace wrenfield
