// A plain X11 window for the capture tests: e2e_test_window TITLE W H X Y
// maps a window of that size with that UTF-8 title (and a solid colour, so a
// grab of it is not black), prints its id once the server has it, and stays
// until killed.

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s TITLE WIDTH HEIGHT X Y\n", argv[0]);
    return 2;
  }
  const std::string title = argv[1];
  const auto w = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto h = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const auto x = static_cast<std::int16_t>(std::atoi(argv[4]));
  const auto y = static_cast<std::int16_t>(std::atoi(argv[5]));

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {0x3070b0, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const auto len = static_cast<std::uint32_t>(title.size());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, len,
                      title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, atom(c, "UTF8_STRING"), 8, len,
                      title.data());
  xcb_map_window(c, win);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("%u\n", win);
  std::fflush(stdout);

  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) std::free(e);
  xcb_disconnect(c);
  return 0;
}
