#pragma once
// A private X connection per enumeration, so enumerations on different
// threads share no Xlib/xcb state. Internal to winlist.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace winlist {

struct freeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// xcb replies and errors are malloc'd and owned by the caller.
template <class T>
using xcbPtr = std::unique_ptr<T, freeDeleter>;

class xConnection {
 public:
  // Connects to $DISPLAY; ok() is false when there is none or it refuses us.
  xConnection() : conn_(xcb_connect(nullptr, &screenNumber_)) {
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; it.rem && i < screenNumber_; ++i) xcb_screen_next(&it);
    if (it.rem) screen_ = it.data;
  }
  ~xConnection() { xcb_disconnect(conn_); }
  xConnection(const xConnection&) = delete;
  xConnection& operator=(const xConnection&) = delete;

  bool ok() const { return screen_ != nullptr; }
  xcb_connection_t* get() const { return conn_; }
  int screenNumber() const { return screenNumber_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t* screen() const { return screen_; }

 private:
  int screenNumber_ = 0;
  xcb_connection_t* conn_;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace winlist
