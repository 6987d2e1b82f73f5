// The probe: a stand-in for the program a registration starts (see
// autostart_probe.h).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "autostart/autostart.h"
#include "platform/executable_path.h"

// This platform's arguments, the program first, as UTF-8.
std::vector<std::string> ProbeArguments(int argc, char** argv);
// A variable of the process environment, as UTF-8.
std::optional<std::string> ProbeEnv(const char* name);

namespace {

// Goes through the choice file's own encoding, so that a test can hand the member back to
// DecodeChoice. A choice that cannot be encoded becomes null.
nlohmann::json choiceJson(const autostart::Choice& c) {
  const auto bytes = autostart::EncodeChoice(c);
  return bytes ? nlohmann::json::parse(*bytes) : nlohmann::json();
}

}  // namespace

// Exits with 2 when no record file is named, 3 when the record cannot be written or renamed, and 0
// once it is in place.
int main(int argc, char** argv) {
  const auto args = ProbeArguments(argc, argv);
  const auto recordFile = ProbeEnv("WRENFIELD_PROBE_RECORD");
  if (!recordFile) return 2;
  if (const auto go = ProbeEnv("WRENFIELD_PROBE_GO")) {
    std::ofstream(platform::pathFromUtf8(*go + ".waiting")) << "waiting";
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // When the minute runs out the probe carries on and writes its record all the same.
    while (!std::filesystem::exists(platform::pathFromUtf8(*go)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  nlohmann::json r;
  r["argv"] = args;
  const auto exe = platform::executablePath();
  r["exe"] = exe ? nlohmann::json(platform::utf8Path(*exe)) : nlohmann::json();
  const auto program = autostart::ThisProgram();
  if (const auto* p = std::get_if<std::filesystem::path>(&program)) {
    r["program"] = platform::utf8Path(*p);
    // Registered is asked about the very path ThisProgram gave, so the mark depends on the
    // registration naming this program.
    const auto mark = autostart::Registered(*p);
    r["mark"] = mark ? choiceJson(*mark) : nlohmann::json();
  } else {
    r["program"] = nullptr;
    r["program_error"] = std::get<platform::Error>(program).message();
    r["mark"] = nullptr;
  }
  // The program's own name comes first in `args` and is left out, as ResumeFromArgs expects only
  // what follows it.
  const auto request = autostart::ResumeFromArgs(std::vector<std::string>(args.begin() + 1, args.end()));
  if (const auto* c = std::get_if<autostart::Choice>(&request)) {
    r["request"] = "choice";
    r["choice"] = choiceJson(*c);
  } else if (const auto* e = std::get_if<platform::Error>(&request)) {
    r["request"] = "error";
    r["error"] = e->message();
  } else {
    r["request"] = "none";
  }
  std::error_code ec;
  // With an error code, a working folder that cannot be read gives an empty path and not an
  // exception.
  r["cwd"] = platform::utf8Path(std::filesystem::current_path(ec));

  const auto file = platform::pathFromUtf8(*recordFile);
  auto tmp = file;
  tmp += ".tmp";
  {
    // The inner block closes the file before the rename. The temporary name is in the same folder,
    // so the rename stays on one file system and a reader does not meet a half-written record.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << r.dump();
    if (!out) return 3;
  }
  std::filesystem::rename(tmp, file, ec);
  return ec ? 3 : 0;
}
