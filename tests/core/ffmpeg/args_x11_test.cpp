// The window line on a real X server (scripts/with-display): the window
// chosen at the press is grabbed by its id while it is shown; otherwise one
// is found by its exact title at the moment the arguments are made.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/capture.h"
#include "ffmpeg/args.h"

namespace {

class X11Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display; run through scripts/with-display";
    conn = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  }
  void TearDown() override {
    if (conn) xcb_disconnect(conn);
  }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  void retitle(xcb_window_t w, const std::string& title) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

  xcb_window_t mapped(const std::string& title) {
    const xcb_window_t w = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 201, 101, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(conn, w);
    sync();
    return w;
  }

  static capture::Params windowParams(const std::string& title, std::uintptr_t handle = 0) {
    capture::Params p = capture::DefaultParams("k", "rtmp://127.0.0.1/live/k");
    p.Encoder = capture::EncoderX264;
    p.Target.Mode = capture::TargetWindow;
    p.Target.WindowTitle = title;
    p.Target.WindowHandle = handle;
    return p;
  }

  // The -window_id an argument list grabs, or the error's text.
  static std::string grabbed(const ffmpeg::LaunchArgs& got) {
    if (got.Err) return got.Err->message();
    for (std::size_t i = 0; i + 1 < got.Args.size(); ++i) {
      if (got.Args[i] == "-window_id") return got.Args[i + 1];
    }
    return "no -window_id";
  }

  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
};

TEST_F(X11Window, GrabsTheWindowWithThatExactTitle) {
  const std::string title = "配信テスト \"窓\"";
  const xcb_window_t w = mapped(title);
  mapped(title + " ");  // differs by a trailing blank only

  const auto got = ffmpeg::PlatformArgs(windowParams(title));
  ASSERT_FALSE(got.Err) << got.Err->message();
  const std::string display = std::getenv("DISPLAY");
  ASSERT_GE(got.Args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(got.Args.begin(), got.Args.begin() + 8),
            (std::vector<std::string>{"-f", "x11grab", "-framerate", "10", "-window_id", std::to_string(w),
                                      "-i", display}));
  EXPECT_EQ(got.Args[8], "-vf");
  EXPECT_EQ(got.Args[9], "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p");

  // Gone by the next launch: that launch fails instead of grabbing the screen.
  xcb_destroy_window(conn, w);
  sync();
  const auto again = ffmpeg::PlatformArgs(windowParams(title));
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Err->message(), "ウィンドウ「" + title + "」が見つかりません");
}

// A player or a browser tab renames its window while it streams; the
// periodic restart must keep grabbing the window the user chose, even when
// another window has taken over the old title.
TEST_F(X11Window, KeepsTheChosenWindowWhenItsTitleChanges) {
  const std::string title = "曲A - プレーヤー";
  const xcb_window_t chosen = mapped(title);
  const auto p = windowParams(title, chosen);
  EXPECT_EQ(grabbed(ffmpeg::PlatformArgs(p)), std::to_string(chosen));

  retitle(chosen, "曲B - プレーヤー");
  EXPECT_EQ(grabbed(ffmpeg::PlatformArgs(p)), std::to_string(chosen));

  mapped(title);
  EXPECT_EQ(grabbed(ffmpeg::PlatformArgs(p)), std::to_string(chosen));
}

// The chosen window no longer shown (closed, unmapped, or a handle that was
// never a window of this server): the title decides, and with no window of
// that title the launch fails as it always did.
TEST_F(X11Window, FallsBackToTheTitleWhenTheChosenWindowIsGone) {
  enum class Gone { Destroyed, Unmapped, NeverExisted, BeyondXidRange };
  for (const Gone how : {Gone::Destroyed, Gone::Unmapped, Gone::NeverExisted, Gone::BeyondXidRange}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::string title = "エディタ " + std::to_string(static_cast<int>(how));
    const xcb_window_t chosen = mapped(title);
    std::uintptr_t handle = chosen;
    switch (how) {
      case Gone::Destroyed: xcb_destroy_window(conn, chosen); break;
      case Gone::Unmapped: xcb_unmap_window(conn, chosen); break;
      // An id this client has not created yet names no window.
      case Gone::NeverExisted:
        handle = xcb_generate_id(conn);
        retitle(chosen, title + " (renamed)");
        break;
      // Wider than an X id: must not be cut down to the chosen window's.
      case Gone::BeyondXidRange:
        handle = (std::uintptr_t{1} << 32) | chosen;
        retitle(chosen, title + " (renamed)");
        break;
    }
    sync();

    const xcb_window_t other = mapped(title);
    EXPECT_EQ(grabbed(ffmpeg::PlatformArgs(windowParams(title, handle))), std::to_string(other));

    xcb_destroy_window(conn, other);
    sync();
    EXPECT_EQ(grabbed(ffmpeg::PlatformArgs(windowParams(title, handle))),
              "ウィンドウ「" + title + "」が見つかりません");
    if (how != Gone::Destroyed) xcb_destroy_window(conn, chosen);
    sync();
  }
}

// An odd screen (a virtual machine's window) is padded by both desktop
// lines: X11 has no duplication API, and a first line that x264 refuses
// would leave the stream to the fallback. Run on a 1279x719 display (the
// args_x11_oddscreen test); on an even one there is nothing to check.
TEST_F(X11Window, BothDesktopLinesPadAnOddScreen) {
  if (screen->width_in_pixels % 2 == 0 && screen->height_in_pixels % 2 == 0) {
    if (std::getenv("WRENFIELD_EXPECT_ODD_SCREEN")) FAIL() << "the display must have an odd size";
    GTEST_SKIP() << "an even screen";
  }
  for (auto method : {capture::MethodDDAgrab, capture::MethodGDIGrab}) {
    for (auto encoder : {capture::EncoderX264, capture::EncoderNVENC}) {
      capture::Params p = capture::DefaultParams("k", "rtmp://127.0.0.1/live/k");
      p.Method = method;
      p.Encoder = encoder;
      const auto got = ffmpeg::PlatformArgs(p);
      ASSERT_FALSE(got.Err);
      const auto vf = std::find(got.Args.begin(), got.Args.end(), "-vf");
      ASSERT_NE(vf, got.Args.end()) << "method " << method << " encoder " << encoder;
      EXPECT_EQ(*(vf + 1), "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p");
      EXPECT_EQ(std::find(got.Args.begin(), got.Args.end(), "-pix_fmt"), got.Args.end());
    }
  }
}

}  // namespace
