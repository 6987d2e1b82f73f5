#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "winlist/internal.h"
#include "winlist/winlist.h"

namespace winlist {

namespace {

// The N of "videoN", or -1 for any other name.
long videoNumber(const std::string& name) {
  constexpr std::string_view prefix = "video";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  long n = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 1000000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

}  // namespace

bool isVideoCaptureDevice(std::uint32_t capabilities, std::uint32_t deviceCaps) {
  // capabilities describes the whole physical device, so a webcam's metadata
  // node would pass on it; device_caps is this node alone.
  const std::uint32_t caps = (capabilities & V4L2_CAP_DEVICE_CAPS) ? deviceCaps : capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

std::vector<std::string> listV4l2Cameras(const std::filesystem::path& dir) {
  std::vector<std::pair<long, std::string>> nodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const long n = videoNumber(it->path().filename().string());
    if (n >= 0) nodes.emplace_back(n, it->path().string());
  }
  std::sort(nodes.begin(), nodes.end());

  std::vector<std::string> cameras;
  for (const auto& [n, path] : nodes) {
    // Non-blocking: a busy or wedged device must not hold up the listing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    int rc;
    do {
      rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    if (rc < 0 || !isVideoCaptureDevice(cap.capabilities, cap.device_caps)) continue;
    const auto* card = reinterpret_cast<const char*>(cap.card);
    cameras.push_back(cameraLabel(std::string_view(card, strnlen(card, sizeof cap.card)), path));
  }
  return cameras;
}

std::vector<std::string> EnumCameras() { return listV4l2Cameras("/dev"); }

std::string CameraDevice(const std::string& listed) { return cameraDeviceFromLabel(listed); }

}  // namespace winlist
