/*
 * Gives the probe its arguments and environment as the bytes the system holds, taken as UTF-8
 * without conversion.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

std::vector<std::string> ProbeArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> ProbeEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
