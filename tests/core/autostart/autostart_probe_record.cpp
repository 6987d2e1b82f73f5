/*
 * Finds the built probe, waits for the record it writes, and turns the recorded choice back into a
 * Choice for comparison.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/autostart/autostart_probe.h"

#include "platform/executable_path.h"

namespace probe {

std::filesystem::path Built() { return platform::executablePath()->parent_path() / AUTOSTART_PROBE_NAME; }

std::optional<nlohmann::json> ReadRecord(const std::filesystem::path& file, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::ifstream in(file, std::ios::binary);
      if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        // Parsing is told not to throw: broken text gives a discarded value, which is no object,
        // so the loop tries again.
        auto j = nlohmann::json::parse(text.str(), nullptr, false);
        if (j.is_object()) return j;
      }
    }
    // Checked after reading, so even a timeout of 0 makes one attempt.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<autostart::Choice> ChoiceOf(const nlohmann::json& record) {
  if (!record.contains("choice") || !record["choice"].is_object()) return std::nullopt;
  return autostart::DecodeChoice(record["choice"].dump());
}

}  // namespace probe
