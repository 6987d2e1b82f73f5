#include <cstdlib>
#include <cstring>

#include "platform/session_type.h"

namespace platform {

// Either one is enough: a terminal started inside a Wayland desktop may lack
// XDG_SESSION_TYPE, and a nested compositor sets only WAYLAND_DISPLAY.
bool WaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::strcmp(type, "wayland") == 0) || (display != nullptr && display[0] != '\0');
}

}  // namespace platform
