// A plain X11 window for the capture tests: e2e_test_window TITLE W H X Y
// [noise] maps a window of that size with that UTF-8 title (and a solid
// colour, so a grab of it is not black), prints its id once the server has
// it, and stays until killed. With "noise" it repaints itself with fresh
// random pixels ten times a second: content no encoder can shrink, so a
// stream of it runs at its target bit rate instead of the trickle of a still
// screen.

#include <xcb/xcb.h>

#include <poll.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

// Paints w x h random pixels in bands small enough for a request without
// BIG-REQUESTS.
void paintNoise(xcb_connection_t* c, xcb_window_t win, xcb_gcontext_t gc, std::uint8_t depth, std::uint16_t w,
                std::uint16_t h, std::uint64_t& seed) {
  constexpr std::uint16_t band = 32;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * band);
  for (std::uint16_t y = 0; y < h; y += band) {
    const auto rows = static_cast<std::uint16_t>(h - y < band ? h - y : band);
    for (auto& px : pixels) {
      // xorshift64: cheap, and random enough to defeat compression.
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      px = static_cast<std::uint32_t>(seed);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, w, rows, 0, static_cast<std::int16_t>(y), 0, depth,
                  static_cast<std::uint32_t>(w) * rows * 4,
                  reinterpret_cast<const std::uint8_t*>(pixels.data()));
  }
  xcb_flush(c);
}

}  // namespace

int main(int argc, char** argv) {
  const bool noise = argc == 7 && std::strcmp(argv[6], "noise") == 0;
  if (argc != 6 && !noise) {
    std::fprintf(stderr, "usage: %s TITLE WIDTH HEIGHT X Y [noise]\n", argv[0]);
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

  if (!noise) {
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) std::free(e);
    xcb_disconnect(c);
    return 0;
  }
  // 32-bit pixels: the Z-pixmap format of a 24-bit visual on Xvfb.
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
  while (!xcb_connection_has_error(c)) {
    paintNoise(c, win, gc, screen->root_depth, w, h, seed);
    (void)poll(&fd, 1, 100);
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
  }
  xcb_disconnect(c);
  return 0;
}
