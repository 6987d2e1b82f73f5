/*
 * Reports the tray's coming and going from two independent sources: the session bus, and on X11
 * the XFixes events about the owner of the tray's selection. The constructor subscribes to what
 * the session offers and returns at the first X11 piece it cannot get, which leaves notifyType_ at
 * 0 and no filter installed. Both sources call changed_ directly, and only on a change, so the
 * starting state is for the caller to find out.
 */
#include "tray_watch.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <string>

namespace app {

namespace {

// The screen of $DISPLAY ("host:display.screen"), as the tray's selection is
// named after it.
int screenNumber() {
  // The dot is looked for after the last colon, so dots in a host name do not count: "pc.lan:0.1"
  // gives 1, "pc.lan:0" gives 0.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 0;
  const char* colon = std::strrchr(display, ':');
  const char* dot = colon != nullptr ? std::strchr(colon, '.') : nullptr;
  return dot != nullptr ? std::atoi(dot + 1) : 0;
}

}  // namespace

TrayWatch::TrayWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
  // The trays of Wayland desktops (and of KDE anywhere) register here.
  if (QDBusConnection::sessionBus().isConnected()) {
    notifierWatch_ = std::make_unique<QDBusServiceWatcher>(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QDBusConnection::sessionBus(),
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(notifierWatch_.get(), &QDBusServiceWatcher::serviceRegistered,
                     [this](const QString&) { changed_(true); });
    QObject::connect(notifierWatch_.get(), &QDBusServiceWatcher::serviceUnregistered,
                     [this](const QString&) { changed_(false); });
  }
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr) return;
  xcb_connection_t* c = x11->connection();
  // This reply belongs to xcb's own cache and must not be freed, unlike the atom reply below.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (ext == nullptr || !ext->present) return;
  // Selection events need XFixes 1.0 or later on this connection.
  free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 1, 0), nullptr));

  // The atom is created if it does not exist yet, so the selection can be watched before any tray
  // has run.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber());
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  if (atom == nullptr) return;
  selection_ = atom->atom;
  free(atom);

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Stops at the last screen when the number is too high: with two screens, 5 ends on the second.
  for (int i = screenNumber(); it.rem > 1 && i > 0; --i) xcb_screen_next(&it);
  if (it.rem == 0) return;
  xcb_xfixes_select_selection_input(c, it.data->root, selection_,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(c);
  // The server assigns each extension its event base at run time. Set only here, next to the
  // installation, so non-zero means there is a filter to remove.
  notifyType_ = static_cast<std::uint8_t>(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  qGuiApp->installNativeEventFilter(this);
}

TrayWatch::~TrayWatch() {
  // The lambdas capture this and have no context object, so destroying the sender is what
  // disconnects them.
  notifierWatch_.reset();
  if (notifyType_ != 0 && qGuiApp != nullptr) qGuiApp->removeNativeEventFilter(this);
}

bool TrayWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* ev = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks an event sent by another client, so it is masked off before comparing.
  if ((ev->response_type & 0x7f) != notifyType_) return false;
  const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
  // Other selections can arrive under the same event type, since the connection is shared with Qt.
  if (n->selection != selection_) return false;
  changed_(n->owner != XCB_NONE);
  return false;  // Qt's own tray tracking sees it too
}

}  // namespace app
