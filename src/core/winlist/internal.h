#pragma once
// Platform-neutral pieces of the enumerations, shared by the platform files
// and reached directly by the tests. Everything here is pure and callable
// from any thread unless said otherwise.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winlist/winlist.h"

namespace winlist {

// UTF-16 to UTF-8, stopping at the first NUL; an unpaired surrogate becomes
// U+FFFD.
std::string decodeUtf16(std::u16string_view units);

// Text that claims to be UTF-8 (X11 UTF8_STRING, V4L2 card names), stopping
// at the first NUL; every byte that does not belong to a well-formed sequence
// becomes U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

// ISO 8859-1 (X11 STRING) to UTF-8, stopping at the first NUL.
std::string decodeLatin1(std::string_view bytes);

// By title, comparing bytes. Not stable.
void sortWindows(std::vector<WindowInfo>& windows);

// One monitor as the system described it, edges as signed 32-bit values.
struct MonitorDescription {
  std::string Name;
  bool IsPrimary = false;
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;
};

// The listed monitors for what one enumeration saw, in the system's order;
// nullopt stands for a monitor whose description failed and takes no ID.
// IDs count the described ones from 1; the result is primary first, then by ID.
// Width and height are 32-bit differences (wrapping), then widened.
std::vector<MonitorInfo> numberMonitors(const std::vector<std::optional<MonitorDescription>>& enumerated);

// The device name on one line of FFmpeg's DirectShow listing: the capture of
// the leftmost match of `"([^"]+)"\s+\(video\)`, where \s is space, tab, CR,
// LF or form feed. A view into `line`; nullopt when nothing matches. Linear
// in the line's length, constant stack.
std::optional<std::string_view> findCameraName(std::string_view line);

// Device names from the listing: lines split at "\n", findCameraName per
// line, first-seen order, no duplicates. Linear, constant stack.
std::vector<std::string> parseCameraList(std::string_view output);

// How much of the listing's output is read; the rest is never looked at. A
// real listing is a few KiB.
inline constexpr std::size_t listingCap = std::size_t{1} << 20;

// "<card> (<path>)", the entry under which a V4L2 device is listed.
std::string cameraLabel(std::string_view card, const std::string& path);

// The device path inside an entry made by cameraLabel; other text unchanged.
std::string cameraDeviceFromLabel(const std::string& listed);

// Runs `ffmpeg` in its DirectShow listing mode and parses what it prints on
// stdout and stderr, up to listingCap bytes. After `bound` the listing is
// killed and what came so far counts. A program that cannot be started gives an empty list. Blocks.
// Any thread.
std::vector<std::string> listDshowCameras(const std::filesystem::path& ffmpeg,
                                          std::chrono::milliseconds bound);

// The FFmpeg location rule, applied anew at each call: "ffmpeg.exe" beside
// our own executable when an entry of that name exists there, else the bare
// "ffmpeg" for the search path (also when our own path is unknown).
std::filesystem::path getFFmpegPath();

// POSIX only. Whether VIDIOC_QUERYCAP's answer describes a node that captures
// video (device_caps when the driver fills it, else capabilities).
bool isVideoCaptureDevice(std::uint32_t capabilities, std::uint32_t deviceCaps);

// POSIX only. The V4L2 capture devices among the videoN entries of `dir`,
// in device-number order, as cameraLabel entries.
std::vector<std::string> listV4l2Cameras(const std::filesystem::path& dir);

// X11 only. EnumMonitors using RandR 1.x features up to x = randrMinorLimit:
// 5 and up the RandR monitors, 3 and 4 the active CRTCs, below 3 the screen
// as one monitor. EnumMonitors is enumX11Monitors(5).
std::vector<MonitorInfo> enumX11Monitors(int randrMinorLimit);

}  // namespace winlist
