/*
 * Answers the Wayland question for Windows with a constant.
 */
#include "platform/session_type.h"

namespace platform {

// Even a set WAYLAND_DISPLAY changes nothing here.
bool WaylandSession() { return false; }

}  // namespace platform
