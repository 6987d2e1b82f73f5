#pragma once
// What the launcher tests need of the probe, a stand-in for the program a
// registration starts: it reads its arguments as the real program does
// (autostart::ResumeFromArgs, which reads the choice file at "--resume"),
// and writes what it found as one JSON object to $WRENFIELD_PROBE_RECORD:
//   argv      its arguments, the program first, as UTF-8
//   exe       the running executable as the system reports it
//   program   autostart::ThisProgram(), or null (program_error then says why)
//   request   "none", "choice" or "error"; choice / error with it
//   mark      the choice autostart::Registered(program) gives, or null
//   cwd       its working folder
// With $WRENFIELD_PROBE_GO set, it first writes that name with ".waiting"
// added, then waits (up to a minute) until the file itself exists, so a test
// can change the program's file under it.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "autostart/autostart.h"

namespace probe {

// The probe as built, beside the test program.
std::filesystem::path Built();

// The record once the file is whole (the probe writes it beside and renames
// it), waiting up to `timeoutMs`.
std::optional<nlohmann::json> ReadRecord(const std::filesystem::path& file, int timeoutMs = 20000);

// The choice a record's "choice" member describes.
std::optional<autostart::Choice> ChoiceOf(const nlohmann::json& record);

}  // namespace probe
