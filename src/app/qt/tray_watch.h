#pragma once
// Tells when the desktop's tray goes away or comes back (X11: the owner of
// the _NET_SYSTEM_TRAY_S<screen> selection changes; any session: the
// StatusNotifierWatcher comes or goes on the session bus). Qt moves the icon by
// itself but says nothing, and a window hidden in a tray that is gone could
// not be reached again.

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>

class QDBusServiceWatcher;

namespace app {

class TrayWatch : public QAbstractNativeEventFilter {
 public:
  // Calls changed(present) on the UI thread at each change of the tray's
  // owner.
  explicit TrayWatch(std::function<void(bool present)> changed);
  ~TrayWatch() override;
  TrayWatch(const TrayWatch&) = delete;
  TrayWatch& operator=(const TrayWatch&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void(bool)> changed_;
  std::uint8_t notifyType_ = 0;  // 0: not watching
  std::uint32_t selection_ = 0;
  std::unique_ptr<QDBusServiceWatcher> notifierWatch_;
};

}  // namespace app
