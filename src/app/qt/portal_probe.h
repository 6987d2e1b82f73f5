#pragma once
// What the desktop portal offers for screen capture, asked over the D-Bus
// session bus (org.freedesktop.portal.ScreenCast's version property).

#include <QObject>
#include <chrono>
#include <functional>

#include "session/decisions.h"

namespace app {

// Asks without waiting and calls `done` once, on the UI thread, with the
// answer: at once when there is no session bus, else when the portal answers
// or `timeout` passes (a portal the bus must start first can take a while).
// Nothing is called once `context` is gone. UI thread only.
void ProbeScreenCast(QObject* context, std::chrono::milliseconds timeout,
                     std::function<void(session::ScreenCastProbe)> done);

}  // namespace app
