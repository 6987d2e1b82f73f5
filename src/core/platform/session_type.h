#pragma once
// What kind of desktop session the program runs in.

namespace platform {

// True when the desktop session is Wayland: XDG_SESSION_TYPE is "wayland"
// or WAYLAND_DISPLAY is set to something. There, X11 capture sees only the
// programs that run through XWayland, so the shell warns. Always false on
// Windows. Reads the environment; any thread, as long as nobody changes the
// environment meanwhile. Never fails.
bool WaylandSession();

}  // namespace platform
