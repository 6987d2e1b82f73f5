#pragma once
// The parts every capture command line is assembled from. BuildArgs uses the
// Windows inputs; other platforms keep the line chosen here and its encoder,
// filter and output parts, and supply an input of their own.

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace capture {

// The ten command lines.
enum class Line {
  DDAgrabNVENC,
  DDAgrabX264,
  GDIGrabNVENC,
  GDIGrabX264,
  WindowNVENC,
  WindowX264,
  MonitorNVENC,
  MonitorX264,
  CameraNVENC,
  CameraX264,
};

// The line BuildArgs uses for these parameters.
Line ChooseLine(const Params& p);

bool UsesNVENC(Line line);

// The Windows input arguments of a line ("-filter_complex ddagrab=...",
// "-f gdigrab ...", "-f dshow ...").
std::vector<std::string> WindowsInput(Line line, const Params& p);

// `input` followed by the line's filter, encoder and output arguments.
std::vector<std::string> Assemble(Line line, std::vector<std::string> input, const Params& p);

}  // namespace capture
